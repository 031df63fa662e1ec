# The market-rule, special-limit and system-block files and the rules-at-a-date queries, with
# their tests and benchmark.
target_sources(qmx_marketrule PRIVATE
  loaders/rules_xml.cpp
  loaders/rules_market.cpp
  loaders/rules_special.cpp
  loaders/rules_sysblocks.cpp
  queries/rules_queries.cpp)

qmx_add_gtest(marketrule_rules_loaders_test SOURCES loaders/tests/rules_loaders_test.cpp LIBS qmx_marketrule)
qmx_add_gtest(marketrule_rules_queries_test
  SOURCES queries/tests/rules_queries_test.cpp queries/tests/rules_handle_test.cpp
  LIBS qmx_marketrule TZ_VARIANT)
qmx_add_bench(marketrule_rules_bench SOURCES queries/tests/rules_bench.cpp LIBS qmx_marketrule)
