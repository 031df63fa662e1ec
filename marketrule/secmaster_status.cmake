# The SQLite layer with its SQL table, the security-master and status-history loaders, and the
# security and status queries, with their tests and benchmark.
target_sources(qmx_marketrule PRIVATE
  loaders/sqlite_layer.cpp
  loaders/row_columns.cpp
  loaders/sqlite_sqltable.cpp
  loaders/secmaster_rows.cpp
  loaders/status_rows.cpp
  queries/secinfo_queries.cpp
  queries/status_queries.cpp)

qmx_add_gtest(marketrule_sqlite_loaders_test
  SOURCES loaders/tests/sqlite_layer_test.cpp loaders/tests/secmaster_status_test.cpp
  LIBS qmx_marketrule TZ_VARIANT)
qmx_add_gtest(marketrule_security_queries_test
  SOURCES queries/tests/security_queries_test.cpp queries/tests/status_queries_test.cpp
  LIBS qmx_marketrule TZ_VARIANT)
qmx_add_bench(marketrule_secinfo_bench SOURCES queries/tests/secinfo_bench.cpp LIBS qmx_marketrule)
