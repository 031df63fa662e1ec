# The futures code rules (CodeRules sections of the market-rule file) and the futures contracts
# generated from them, with their tests and benchmark.
target_sources(qmx_marketrule PRIVATE
  loaders/coderules_loader.cpp
  queries/futures_contracts.cpp)

qmx_add_gtest(marketrule_futures_test
  SOURCES loaders/tests/coderules_loader_test.cpp queries/tests/futures_contracts_test.cpp
          queries/tests/futures_rules_test.cpp
  LIBS qmx_marketrule TZ_VARIANT)
qmx_add_bench(marketrule_futures_bench SOURCES queries/tests/futures_bench.cpp LIBS qmx_marketrule)
