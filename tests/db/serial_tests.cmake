# Included by ctest after the discovered tests of qz_test_db: tests that
# measure a latency run alone, since a machine busy with the tests beside
# them (a small CI machine runs four per core) cannot meet their limits.
set_tests_properties(
  "TasksDb.a_cancelled_sleeping_statement_ends_within_100_ms_and_is_never_answered"
  PROPERTIES RUN_SERIAL TRUE)
