# Included by ctest after the discovered tests of qz_test_shell: a test that
# restarts the test server ends the sessions of every test beside it, so it
# runs alone.
set_tests_properties("cClientStartup.TheServerRestartsUnderTheRunningClient" PROPERTIES RUN_SERIAL TRUE)
