# User blocks and user markets: the store writes, the user markets file writer and the two
# modifications of the handle, with their tests.
target_sources(qmx_marketrule PRIVATE
  loaders/userstore_writes.cpp
  loaders/usrmarkets_writer.cpp
  queries/user_modify.cpp)

qmx_add_gtest(marketrule_user_modify_test
  SOURCES queries/tests/user_modify_test.cpp
  LIBS qmx_marketrule)
