# The catalog template and its merge, in script mode (cmake -P):
#   -DMODE=update  regenerates po/quorel.pot from the product sources and
#                  merges it into every po/<lang>.po;
#   -DMODE=check   fails when the committed template is not what the sources
#                  give now (its creation date aside), or a catalog misses a
#                  translation (fuzzy counts as missing) or breaks a format or
#                  an accelerator.
# Needs -DSOURCE_DIR and -DWORK_DIR (a scratch directory for the check).
foreach(_tool xgettext msgmerge msgcmp msgfmt)
  string(TOUPPER ${_tool} _var)
  find_program(QZ_${_var} ${_tool} REQUIRED)
endforeach()

set(_pot ${SOURCE_DIR}/po/quorel.pot)

# Tests and benchmarks are left out: their texts are no user's.
function(qz_catalog_sources out)
  set(_files)
  foreach(_dir common business exporters ui wxGladeWidgets)
    file(GLOB_RECURSE _found RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${_dir}/*.cpp ${SOURCE_DIR}/${_dir}/*.hpp
      ${SOURCE_DIR}/${_dir}/*.h)
    list(APPEND _files ${_found})
  endforeach()
  file(GLOB _top RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/quorel*.cpp ${SOURCE_DIR}/quorel*.hpp)
  list(APPEND _files ${_top})
  list(SORT _files)
  set(${out} ${_files} PARENT_SCOPE)
endfunction()

# Line numbers are left out of the template, so that a change elsewhere in a
# file does not change the template.
function(qz_extract target)
  qz_catalog_sources(_files)
  list(JOIN _files "\n" _list)
  get_filename_component(_dir ${target} DIRECTORY)
  file(MAKE_DIRECTORY ${_dir})
  file(WRITE ${target}.files "${_list}\n")
  execute_process(
    COMMAND ${QZ_XGETTEXT} --language=C++ --from-code=UTF-8 --add-location=file
      --keyword=tr --keyword=wxtr --keyword=tr_noop
      --package-name=quorel --msgid-bugs-address= --files-from=${target}.files -o ${target}
    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "xgettext failed: ${_err}")
  endif()
  file(REMOVE ${target}.files)
endfunction()

# The template without its creation date.
function(qz_read_template file out)
  file(READ ${file} _text)
  string(REGEX REPLACE "\"POT-Creation-Date: [^\"]*\"\n" "" _text "${_text}")
  set(${out} "${_text}" PARENT_SCOPE)
endfunction()

file(GLOB _catalogs ${SOURCE_DIR}/po/*.po)

if(MODE STREQUAL "update")
  qz_extract(${_pot})
  foreach(_po ${_catalogs})
    execute_process(COMMAND ${QZ_MSGMERGE} --quiet --update --backup=none --add-location=file ${_po} ${_pot}
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "msgmerge failed on ${_po}")
    endif()
  endforeach()
elseif(MODE STREQUAL "check")
  set(_fresh ${WORK_DIR}/quorel.pot)
  qz_extract(${_fresh})
  if(NOT EXISTS ${_pot})
    message(FATAL_ERROR "po/quorel.pot is missing: build the target qz_update_po")
  endif()
  qz_read_template(${_pot} _committed)
  qz_read_template(${_fresh} _now)
  if(NOT _committed STREQUAL _now)
    execute_process(COMMAND diff -u ${_pot} ${_fresh})
    message(FATAL_ERROR "po/quorel.pot is not what the sources give now: build the target qz_update_po")
  endif()
  set(_failed "")
  # tr() takes a string literal or a tr_noop text; a named char array passes
  # for a literal, though xgettext cannot see its text.
  qz_catalog_sources(_files)
  foreach(_file ${_files})
    file(READ ${SOURCE_DIR}/${_file} _code)
    string(REGEX MATCHALL "char[ \t]+[A-Za-z_][A-Za-z_0-9]*[ \t]*\\[[ \t]*\\][ \t]*=[ \t]*\"" _arrays "${_code}")
    foreach(_array ${_arrays})
      string(REGEX REPLACE "char[ \t]+([A-Za-z_][A-Za-z_0-9]*).*" "\\1" _name "${_array}")
      string(REGEX MATCH "(^|[^A-Za-z_0-9])(wx)?tr\\([ \t\n]*${_name}[ \t\n]*\\)" _use "${_code}")
      if(_use)
        list(APPEND _failed "${_file}: the char array ${_name} is translated without being marked (tr_noop)")
      endif()
    endforeach()
  endforeach()
  foreach(_po ${_catalogs})

    # Every text of the template translated; fuzzy and empty ones count as missing.
    execute_process(COMMAND ${QZ_MSGCMP} ${_po} ${_pot} RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      list(APPEND _failed "${_po}: texts without translation")
    endif()
    execute_process(COMMAND ${QZ_MSGFMT} --check --check-accelerators=& --statistics -o /dev/null ${_po}
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      list(APPEND _failed "${_po}: format or accelerator errors")
    endif()
  endforeach()
  if(_failed)
    list(JOIN _failed "\n" _msg)
    message(FATAL_ERROR "${_msg}")
  endif()
else()
  message(FATAL_ERROR "MODE must be update or check")
endif()
