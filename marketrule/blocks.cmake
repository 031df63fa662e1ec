# The block loaders (dictionary, constituents, one-to-one classification, user blocks, histories)
# and the block queries, with their tests and benchmark.
target_sources(qmx_marketrule PRIVATE
  loaders/block_rows.cpp
  queries/block_queries.cpp
  queries/rule_blocks.cpp)

qmx_add_gtest(marketrule_block_loaders_test SOURCES loaders/tests/block_loaders_test.cpp LIBS qmx_marketrule)
qmx_add_gtest(marketrule_block_queries_test
  SOURCES queries/tests/block_queries_test.cpp
  LIBS qmx_marketrule TZ_VARIANT)
qmx_add_bench(marketrule_block_bench SOURCES queries/tests/block_bench.cpp LIBS qmx_marketrule)
qmx_add_gtest(marketrule_rule_blocks_test
  SOURCES queries/tests/rule_blocks_test.cpp
  LIBS qmx_marketrule TZ_VARIANT)
qmx_add_bench(marketrule_rule_blocks_bench SOURCES queries/tests/rule_blocks_bench.cpp LIBS qmx_marketrule)
