# Corporate actions, names, funds and financial statements (loaders and queries), the user-file
# steps, and the full loads of the sample installation, with their tests and benchmark.
target_sources(qmx_marketrule PRIVATE
  loaders/corpact_rows.cpp
  loaders/finance_rows.cpp
  loaders/userstore_files.cpp
  queries/finance_queries.cpp)

qmx_add_gtest(marketrule_corpact_loaders_test
  SOURCES loaders/tests/corpact_loaders_test.cpp loaders/tests/damaged_files_test.cpp
  LIBS qmx_marketrule)
qmx_add_gtest(marketrule_finance_queries_test
  SOURCES queries/tests/finance_queries_test.cpp
  LIBS qmx_marketrule TZ_VARIANT)
qmx_add_gtest(marketrule_full_load_test SOURCES queries/tests/full_load_test.cpp LIBS qmx_marketrule TZ_VARIANT)
qmx_add_bench(marketrule_finance_bench SOURCES queries/tests/finance_bench.cpp LIBS qmx_marketrule)
