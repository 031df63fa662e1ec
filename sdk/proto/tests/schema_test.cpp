// The schema's shape, its binary encoding and a round trip of every message through bytes.
#include "strategy.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto_json.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::Reflection;

// The file descriptor is reached through one generated message; another message of the schema
// would lead to the same object. Going through generated code also means the tests look at the
// schema compiled into this program, not at a .proto file on disk.
const FileDescriptor* SchemaFile() {
  return vrk::stragegy::BacktestParams::descriptor()->file();
}

// Every message type of the file: the top-level ones and the nested ones.
std::vector<const Descriptor*> AllMessages() {
  // A breadth-first walk: the queue starts with the top-level messages in declaration order, and
  // nested ones join at the back. EnumParameter.IterableRange therefore comes out last, after the
  // 35 top-level messages.
  std::vector<const Descriptor*> out;
  std::vector<const Descriptor*> todo;
  const FileDescriptor* file = SchemaFile();
  for (int i = 0; i < file->message_type_count(); ++i) todo.push_back(file->message_type(i));
  while (!todo.empty()) {
    const Descriptor* d = todo.front();
    todo.erase(todo.begin());
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
  }
  return out;
}

// The factory owns the prototype, while New() gives a separate mutable object that the caller
// owns. A descriptor the factory cannot serve yields null, which the round-trip test reports as
// "not registered".
std::unique_ptr<Message> NewMessage(const Descriptor* d) {
  const Message* proto = MessageFactory::generated_factory()->GetPrototype(d);
  return proto ? std::unique_ptr<Message>(proto->New()) : nullptr;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: where plain char is signed, 0xff would shift to a negative
  // index into digits. Byte 0x4b gives digits[4] and digits[11], "4b". Empty input gives empty
  // text, as the first KnownBytes case expects.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(SchemaShape, FileFactsAndDeclarationOrder) {
  const FileDescriptor* file = SchemaFile();
  EXPECT_EQ(file->name(), "strategy.proto");
  EXPECT_EQ(file->package(), "vrk.stragegy");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // Pointer equality, not just a matching name: the pool must hold this very descriptor under
  // "strategy.proto".
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName("strategy.proto"), file);

  const std::vector<std::string> messages = {
      "RequestHeader", "ResponseHeader", "TimeRange", "BacktestParams", "EnumParameter",
      "StrategyInfo", "BacktestListItem", "BacktestProfitDetail", "BacktestProfitDetailArr",
      "Account", "AccountArr", "AccountStatus", "AccountStatusArr", "TradeDetails",
      "TradeDetailsArr", "DailyPositionProfit", "DailyPositionProfitArr", "Cash", "CashArr",
      "Order", "OrderArr", "Trade", "TradeArr", "Position", "PositionArr", "IPOQI", "IPOQIArr",
      "IPOInstruments", "IPOInstrumentsArr", "IPOMatchNumber", "IPOMatchNumberArr", "IPOLotInfo",
      "IPOLotInfoArr", "SubscribeRequest", "SubscribeResponse"};
  // This has to be an ASSERT, because the loop below indexes messages by the descriptor's count
  // and would run past the end of the vector if the file held more.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i)
    EXPECT_EQ(file->message_type(i)->name(), messages[i]) << "index " << i;

  const std::vector<std::string> enums = {"AdjustmentType", "StrategyPosition", "Frequency",
                                          "SlippageType", "CommissionType", "StrategyMode"};
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(enums.size()));
  for (int i = 0; i < file->enum_type_count(); ++i)
    EXPECT_EQ(file->enum_type(i)->name(), enums[i]) << "index " << i;

  // One nested message and one nested enumeration: 36 message types, 7 enumerations.
  EXPECT_EQ(AllMessages().size(), 36u);
  const Descriptor* enumParameter = file->FindMessageTypeByName("EnumParameter");
  ASSERT_EQ(enumParameter->nested_type_count(), 1);
  EXPECT_EQ(enumParameter->nested_type(0)->full_name(), "vrk.stragegy.EnumParameter.IterableRange");
  const Descriptor* listItem = file->FindMessageTypeByName("BacktestListItem");
  ASSERT_EQ(listItem->enum_type_count(), 1);
  EXPECT_EQ(listItem->enum_type(0)->full_name(), "vrk.stragegy.BacktestListItem.BacktestStatus");
  // Summing over all messages shows that BacktestStatus is the only nested enumeration; together
  // with the six top-level ones that makes seven.
  int nestedEnums = 0;
  for (const Descriptor* d : AllMessages()) nestedEnums += d->enum_type_count();
  EXPECT_EQ(nestedEnums, 1);
}

TEST(SchemaShape, FieldCountsNumberingAndWrappers) {
  // Keys are full names without the package, so a nested message keeps its dotted parent. These 23
  // entries and the 13 in listFields split the 36 messages between them, with no name in both.
  const std::map<std::string, int> counts = {
      {"RequestHeader", 2}, {"ResponseHeader", 2}, {"TimeRange", 2}, {"BacktestParams", 29},
      {"EnumParameter", 1}, {"EnumParameter.IterableRange", 9}, {"StrategyInfo", 13},
      {"BacktestListItem", 9}, {"BacktestProfitDetail", 23}, {"Account", 5},
      {"AccountStatus", 5}, {"TradeDetails", 17}, {"DailyPositionProfit", 17}, {"Cash", 31},
      {"Order", 35}, {"Trade", 36}, {"Position", 44}, {"IPOQI", 3}, {"IPOInstruments", 4},
      {"IPOMatchNumber", 6}, {"IPOLotInfo", 9}, {"SubscribeRequest", 3},
      {"SubscribeResponse", 1}};
  const std::map<std::string, std::string> listFields = {
      {"BacktestProfitDetailArr", "backtestProfitDetail"}, {"AccountArr", "account"},
      {"AccountStatusArr", "accountStatus"}, {"TradeDetailsArr", "tradeDetails"},
      {"DailyPositionProfitArr", "dailyPositionProfit"}, {"CashArr", "cash"},
      {"OrderArr", "order"}, {"TradeArr", "trade"}, {"PositionArr", "position"},
      {"IPOQIArr", "ipoqi"}, {"IPOInstrumentsArr", "ipoInstruments"},
      {"IPOMatchNumberArr", "ipoMatchNumber"}, {"IPOLotInfoArr", "ipoLotInfo"}};

  for (const Descriptor* d : AllMessages()) {
    const std::string name = d->full_name().substr(std::string("vrk.stragegy.").size());
    SCOPED_TRACE(name);
    // Synthetic oneofs count here too, so this also rules out proto3 "optional" scalars, not only
    // oneofs written out in the schema.
    EXPECT_EQ(d->oneof_decl_count(), 0);
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Fields are indexed in declaration order, so numbers must run 1, 2, 3 without gaps.
      // Removing a field or inserting one in the middle fails here; a new field goes at the end
      // with the next number, and its count in the table above must grow.
      EXPECT_EQ(f->number(), i + 1) << f->name();
      EXPECT_FALSE(f->is_map()) << f->name();
      // Only singular sub-messages may track presence. A scalar therefore cannot tell "set to
      // zero" from "not set", and a zero is left out of the bytes.
      EXPECT_FALSE(f->has_presence() && f->type() != FieldDescriptor::TYPE_MESSAGE) << f->name();
      EXPECT_NE(f->type(), FieldDescriptor::TYPE_INT64) << f->name();
      EXPECT_NE(f->type(), FieldDescriptor::TYPE_FLOAT) << f->name();
    }
    // A wrapper holds exactly one repeated message field, and its own name is the element's name
    // plus "Arr", as in Cash and CashArr.
    if (auto it = listFields.find(name); it != listFields.end()) {
      ASSERT_EQ(d->field_count(), 1);
      const FieldDescriptor* f = d->field(0);
      EXPECT_EQ(f->name(), it->second);
      EXPECT_TRUE(f->is_repeated());
      ASSERT_EQ(f->type(), FieldDescriptor::TYPE_MESSAGE);
      EXPECT_EQ(f->message_type()->name() + "Arr", name);
    } else {
      auto c = counts.find(name);
      // A message missing from both maps stops the test here, so each new message needs an entry
      // in one of them.
      ASSERT_NE(c, counts.end());
      EXPECT_EQ(d->field_count(), c->second);
    }
  }
}

// Encodings that pin field numbers and types: message, its fields in text format, bytes.
TEST(SchemaEncoding, KnownBytes) {
  // The hex text must look exactly as Hex prints it: lowercase digits, one space between bytes,
  // none at the ends.
  struct Case {
    const char* type;
    const char* text;
    const char* hex;
  };
  // Each value starts with a tag, number * 8 + wire type, itself a varint. Order's direction is
  // field 12, so 12 * 8 + 0 = 0x60. Trade's volume is field 17: 136 needs two bytes, "88 01", and
  // 100 follows as 0x64. Negative int32 values are sign-extended to 64 bits and take ten bytes.
  // Doubles are eight little-endian bytes. An empty but present sub-message still writes its tag
  // and a zero length, as in "0a 00".
  const Case cases[] = {
      {"BacktestParams", "", ""},
      {"Order", "direction: 2", "60 02"},
      {"Order", "direction: -1", "60 ff ff ff ff ff ff ff ff ff 01"},
      {"Order", "limit_price: 10.5", "79 00 00 00 00 00 00 25 40"},
      {"Trade", "volume: 100", "88 01 64"},
      {"Trade", "trade_id: 'T1'", "4a 02 54 31"},
      {"Position", "is_today: true", "e0 01 01"},
      {"Position", "reference_rate: 1.0", "e1 02 00 00 00 00 00 00 f0 3f"},
      {"OrderArr", "order { direction: 2 }", "0a 02 60 02"},
      {"AccountStatus", "state: 1", "18 01"},
      {"AccountStatus", "error_code: -2", "20 fe ff ff ff ff ff ff ff ff 01"},
      {"Cash", "balance: 100.0", "41 00 00 00 00 00 00 59 40"},
      {"Cash", "status: 'OK'", "82 01 02 4f 4b"},
      {"Cash", "fund_value: 0.5", "f9 01 00 00 00 00 00 00 e0 3f"},
      {"AccountArr", "account { account_id: 'A' }", "0a 03 0a 01 41"},
      {"BacktestListItem", "status: COMPLETED", "38 05"},
      {"BacktestListItem", "time_range { start_time: '20240102' }",
       "22 0a 0a 08 32 30 32 34 30 31 30 32"},
      {"BacktestProfitDetail", "num_winning_trades: 3", "90 01 03"},
      {"BacktestProfitDetail", "sharpe_ratio: 1.5", "49 00 00 00 00 00 00 f8 3f"},
      {"BacktestProfitDetail", "max_drawdown_time_range {}", "ba 01 00"},
      {"TradeDetails", "filled_quantity: 200", "48 c8 01"},
      {"DailyPositionProfit", "direction: 'long'", "32 04 6c 6f 6e 67"},
      {"IPOQI", "quota: 1000.0", "11 00 00 00 00 00 40 8f 40"},
      {"IPOInstruments", "max_vol: 500", "20 f4 03"},
      {"IPOLotInfo", "pay_volume: 500.0", "41 00 00 00 00 00 40 7f 40"},
      {"IPOMatchNumber", "match_at: 300", "30 ac 02"},
      {"IPOQIArr", "ipoqi { exchange: 'SH' }", "0a 04 0a 02 53 48"},
      {"SubscribeRequest", "secs: 'A' secs: 'B' uri: 'sdk/HQNotify'",
       "0a 01 41 0a 01 42 1a 0c 73 64 6b 2f 48 51 4e 6f 74 69 66 79"},
      {"SubscribeRequest", "secs: 'A' secs: 'B' type: 1 uri: 'sdk/HQNotify'",
       "0a 01 41 0a 01 42 10 01 1a 0c 73 64 6b 2f 48 51 4e 6f 74 69 66 79"},
      {"ResponseHeader", "code: -1", "08 ff ff ff ff ff ff ff ff ff 01"},
      {"EnumParameter", "iterable_range { readonly: true }", "0a 02 48 01"},
      {"EnumParameter", "iterable_range {}", "0a 00"},
      {"StrategyInfo", "strategy_id: 's1' adjustment_type: FORWARD", "12 02 73 31 40 01"},
      {"BacktestParams", "strategy_mode: MODE_BACKTEST initial_cash: 1000000",
       "18 03 51 00 00 00 00 80 84 2e 41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " {" + c.text + "}");
    // This lookup sees top-level messages only, so the nested IterableRange is exercised through
    // EnumParameter.
    const Descriptor* d = SchemaFile()->FindMessageTypeByName(c.type);
    ASSERT_NE(d, nullptr);
    std::unique_ptr<Message> m = NewMessage(d);
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, m.get()));
    std::string bytes;
    ASSERT_TRUE(m->SerializeToString(&bytes));
    // Comparing exact bytes relies on the serializer writing fields in ascending number order,
    // whatever their order in the text.
    EXPECT_EQ(Hex(bytes), c.hex);
    std::unique_ptr<Message> back = NewMessage(d);
    ASSERT_TRUE(back->ParseFromString(bytes));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*m, *back));
  }
}

// Fills every field of `m` with a value derived from `seed`: two elements for lists, sub-messages
// filled in turn, the last value of an enumeration, non-ASCII UTF-8 in texts, bytes that are not
// UTF-8 in the bytes field.
void FillAll(Message* m, int seed, int depth = 0) {
  const Reflection* r = m->GetReflection();
  const Descriptor* d = m->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Two elements, so that a list's order and repetition are tested as well as its presence.
    const int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      // The step of 3 exceeds the two values k can take, so no two values in one message coincide.
      // With seed 1, the second element of field index 2 gets 100 + 6 + 1 + 1 = 108. From seed 1
      // on, v is never zero, which matters because a zero scalar would count as unset.
      const int v = seed * 100 + i * 3 + k + 1;
      const std::string text = "值" + std::to_string(v) + "-" + f->name();
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          f->is_repeated() ? r->AddInt32(m, f, -v) : r->SetInt32(m, f, -v);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          // The offset lies above the largest int32, so any signed handling on the way would show.
          // The sum still fits uint32 as long as v stays below about 294 million.
          f->is_repeated() ? r->AddUInt32(m, f, 4000000000u + v) : r->SetUInt32(m, f, 4000000000u + v);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          // A quarter is exact in binary, so the value comes back from JSON text unchanged.
          f->is_repeated() ? r->AddDouble(m, f, v + 0.25) : r->SetDouble(m, f, v + 0.25);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(m, f, true) : r->SetBool(m, f, true);
          break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          const EnumDescriptor* e = f->enum_type();
          // The first value of a proto3 enumeration is zero and would be dropped from the bytes;
          // the last differs from it once there are two or more values.
          const auto* value = e->value(e->value_count() - 1);
          f->is_repeated() ? r->AddEnum(m, f, value) : r->SetEnum(m, f, value);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string s = text;
          // The explicit length keeps the zero byte, which would otherwise end the literal. Text
          // and bytes fields share this C++ type, so only type() tells them apart.
          if (f->type() == FieldDescriptor::TYPE_BYTES) s = std::string("\xff\xfe\x00\x80", 4) + text;
          f->is_repeated() ? r->AddString(m, f, s) : r->SetString(m, f, s);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          Message* sub = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
          // The limit ends recursion for a message that contains itself and keeps v in range:
          // every level multiplies the seed by about 100, so v reaches at most some 230 million at
          // depth 3, and one more level could overflow int. A sub-message beyond the limit is left
          // empty but still counts as set.
          if (depth < 3) FillAll(sub, v, depth + 1);
          break;
        }
        default:
          ADD_FAILURE() << "unexpected field type in " << f->full_name();
      }
    }
  }
}

TEST(SchemaRoundTrip, EveryMessageThroughBytesAndJson) {
  for (const Descriptor* d : AllMessages()) {
    SCOPED_TRACE(d->full_name());
    std::unique_ptr<Message> m = NewMessage(d);
    ASSERT_NE(m, nullptr) << "not registered";
    FillAll(m.get(), 1);

    // Every field is set and none holds its default (so nothing is left out of the bytes).
    std::vector<const FieldDescriptor*> set;
    m->GetReflection()->ListFields(*m, &set);
    EXPECT_EQ(static_cast<int>(set.size()), d->field_count());

    std::string bytes;
    ASSERT_TRUE(m->SerializeToString(&bytes));
    EXPECT_EQ(bytes.size(), m->ByteSizeLong());
    std::unique_ptr<Message> back = NewMessage(d);
    ASSERT_TRUE(back->ParseFromString(bytes));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*m, *back));
    std::string again;
    ASSERT_TRUE(back->SerializeToString(&again));
    // Byte equality on a second pass is a fair demand because the schema has no map fields, whose
    // entry order may vary.
    EXPECT_EQ(again, bytes);

    // Written as JSON and converted back through the run-text conversion: the same message.
    std::string json;
    // With default options the JSON uses lowerCamelCase names, enumeration names and base64 for
    // bytes fields, so JsonToMessage has to understand all three.
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*m, &json).ok());
    std::unique_ptr<Message> fromJson = NewMessage(d);
    qmxproto::JsonStatus st = qmxproto::JsonToMessage(json, fromJson.get());
    ASSERT_TRUE(st.ok) << st.error;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*m, *fromJson));

    // An empty message is zero bytes.
    std::unique_ptr<Message> empty = NewMessage(d);
    EXPECT_EQ(empty->SerializeAsString(), "");
  }
}

TEST(SchemaRoundTrip, Utf8IsCheckedInTextFieldsOnly) {
  // 0xc3 opens a two-byte sequence but 0x28 cannot continue it, and 0xff never occurs in UTF-8.
  const std::string notUtf8("\xc3\x28\xff", 3);
  vrk::stragegy::StrategyInfo info;
  info.set_encrypted_formula(notUtf8);
  std::string bytes = info.SerializeAsString();
  vrk::stragegy::StrategyInfo back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.encrypted_formula(), notUtf8);

  // The same bytes in a text field: written with a logged complaint, refused when read.
  vrk::stragegy::StrategyInfo bad;
  bad.set_name(notUtf8);
  bytes = bad.SerializeAsString();
  // Parsing clears back first, so the formula read earlier plays no part; only the refusal is
  // checked.
  EXPECT_FALSE(back.ParseFromString(bytes));
}

}  // namespace

namespace {

// The schema is registered once per process however many libraries use it.
TEST(SharedSchema, TwoModulesAndTheTestInOneProcess) {
  vrk::stragegy::SubscribeRequest mine;
  mine.add_secs("sh600000");
  mine.set_uri("sdk/HQNotify");
  // The request takes 24 bytes, 2 + 8 for the security and 2 + 12 for the uri, and MODE_BACKTEST
  // is 3, so each probe must return 27.
  const int expected = static_cast<int>(mine.ByteSizeLong()) + vrk::stragegy::MODE_BACKTEST;
  for (const char* path : {QMXPROTO_PROBE_A, QMXPROTO_PROBE_B}) {
    SCOPED_TRACE(path);
    // RTLD_NOW makes an unresolved function fail here rather than at its first call. RTLD_LOCAL
    // keeps the first module's symbols from helping the second one load. Protobuf treats a
    // conflicting second registration of a file in one pool as fatal, so surviving both loads is
    // part of the test.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    using Probe = int (*)(const char*);
    // The cast is unchecked: the probe must be exported under this unmangled name and really take
    // a C string and return int.
    auto probe = reinterpret_cast<Probe>(dlsym(handle, "qmxproto_probe"));
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe(R"({"strategyMode": "MODE_BACKTEST", "env": "backtest"})"), expected);
    EXPECT_EQ(probe("not json"), -1);
    // Left loaded: a module that used the schema is not unloaded while the process runs.
  }
  // After both loads the pool must still return the descriptor this program started with.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName("strategy.proto"), SchemaFile());
}

}  // namespace
