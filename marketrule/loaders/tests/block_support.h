// Helpers of the block tests and benchmark: the block tables with the classification list that
// the system-blocks file provides (a stand-in for the block-table step), three exclusion blocks
// with members, and an instance of the sample kit loaded with the real block loaders.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "marketrule/core/mr_datasets.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/loaders/block_rows.h"
#include "marketrule/loaders/tests/sample_support.h"

namespace mrblocks {

constexpr uint32_t kClassListId = 0xD0030001;  // the classification list of the system blocks
constexpr uint32_t kStarBlock = 0xA500000C;  // exclusion flag 1 (STAR market, type 18)
constexpr uint32_t kGemBlock = 0xA500000B;   // exclusion flag 2 (growth board, type 19)
constexpr uint32_t kRiskBlock = 0xA500010E;  // exclusion flag 4 (risk warning)

inline Block* NewBlock(CMRInstance& inst, uint32_t id, int32_t type, const char* name) {
  auto* b = reinterpret_cast<Block*>(NewItem(inst.m_ppBlock, sizeof(Block)));
  if (!b) return nullptr;
  std::memset(b, 0, sizeof(*b));
  b->id = static_cast<int32_t>(id);
  b->type = type;
  MrCopyText(b->name, sizeof(b->name), name);
  return b;
}

// Creates the four block tables (room for `extra` blocks besides the fixed ones) and the
// classification list: a block of type 0xD003 at the top of the tree with the eight
// classification blocks as children, plus the exclusion blocks 0xA500000C, 0xA500000B and
// 0xA500010E with temporary entries. Stands in for the block-table step and "SysBlocks.xml".
inline bool AllocTestBlockTables(CMRInstance& inst, MRERRINF* err, size_t extra) {
  if (inst.m_ppBlock) return true;
  const size_t n = extra + 16;
  if (!inst.AllocTable(err, &inst.m_ppBlock, "m_ppBlock", n, sizeof(Block)) ||
      !inst.AllocTable(err, &inst.m_ppBlockSecRule, "m_ppBlockSecRule", n, 112) ||
      !inst.AllocTable(err, &inst.m_ppBlockSec, "m_ppBlockSec", n, sizeof(BlockSecEntry)) ||
      !inst.AllocTable(err, &inst.m_ppBlockSecTmp, "m_ppBlockSecTmp", n, sizeof(BlockSecTmp)) ||
      !inst.AllocTable(err, &inst.m_ppBlockTree, "m_ppBlockTree", 4, sizeof(Block*)))
    return false;
  Block* list = NewBlock(inst, kClassListId, 0xD003, "板块分类");
  *reinterpret_cast<Block**>(NewItem(inst.m_ppBlockTree, sizeof(Block*))) = list;
  struct Cls {
    int32_t type;
    const char* name;
  };
  static const Cls kClasses[] = {{4, "证监会行业"}, {1, "通达信行业"}, {6, "申万行业"}, {9, "中信行业"},
                                 {32, "概念板块"},  {33, "风格板块"},  {12, "地域板块"}, {34, "指数板块"}};
  for (const Cls& c : kClasses) {
    Block* b = NewBlock(inst, kClassRootBase + static_cast<uint32_t>(c.type) * 256u, c.type, c.name);
    std::strcpy(b->hiden, "p");
    AddChildBlock(list, b);
  }
  for (uint32_t id : {kStarBlock, kGemBlock, kRiskBlock}) {
    Block* b = NewBlock(inst, id, 0xA5, id == kStarBlock ? "科创板" : id == kGemBlock ? "创业板" : "风险警示股");
    auto* e = reinterpret_cast<BlockSecTmp*>(NewItem(inst.m_ppBlockSecTmp, sizeof(BlockSecTmp)));
    std::memset(e, 0, sizeof(*e));
    e->block = b;
  }
  return true;
}

// Makes the security a member of a block that has a temporary entry (before the reorganisation).
inline bool JoinBlock(CMRInstance& inst, uint32_t blockId, const char* code) {
  BlockSecTmp* e = FindBlockSecTmp(inst, static_cast<int32_t>(blockId));
  SecInfoInner* s = inst.FindSecInner(code, std::strlen(code));
  return e && s && AddSecToBlock(inst, e, s);
}

// Block-table step: the test block tables sized like the real step (the dictionary rows).
inline void BlockTablesStep(CMRInstance& inst, MRERRINF* err, const MrLoadArgs&) {
  int64_t rows = inst.CountDbRows(err, 12, FindAppTypeRow(inst.appType()));
  if (err->code < 0) return;
  AllocTestBlockTables(inst, err, static_cast<size_t>(rows));
}

// Runs after the block databases (in the name-change slot) in place of the rule blocks of the
// system blocks file: the STAR and growth-board stocks join their blocks, sh600010 the
// risk-warning block.
inline void ExclusionMembersStep(CMRInstance& inst, MRERRINF*, const MrLoadArgs&) {
  JoinBlock(inst, kStarBlock, "sh688001");
  JoinBlock(inst, kStarBlock, "sh688002");
  JoinBlock(inst, kGemBlock, "sz300001");
  JoinBlock(inst, kGemBlock, "sz300750");
  JoinBlock(inst, kRiskBlock, "sh600010");
}

inline std::vector<MrLoaderEntry> BlockLoaders() {
  std::vector<MrLoaderEntry> v = mrsample::SampleLoaders();
  for (auto& e : v) {
    if (e.id == 12 || e.id == 13 || e.id == 14 || e.id == 15 || e.id == 24 || e.id == 25) {
      e.load = SqlDataLoader;
      e.count = SqlDataCount;
    } else if (e.id == kStepBlockTables) {
      e.load = BlockTablesStep;
    } else if (e.id == 6) {
      e.load = mrsample::Noop;  // the block-table step above stands in for "SysBlocks.xml" too
    } else if (e.id == 26) {
      e.load = ExclusionMembersStep;
    }
  }
  return v;
}

// The sample kit loaded for an application type with the block loaders. BaseDate fixes "today".
class BlockSampleInstance {
 public:
  explicit BlockSampleInstance(int32_t appType = 2, int32_t baseDate = 20250102)
      : entries_(BlockLoaders()), table_{entries_.data(), entries_.size()}, scope_(table_) {
    std::string user = dir_.sub("user");
    std::filesystem::create_directories(user);
    mrsample::MakeDb(user + "/UsrCodeTable.db3", mrsample::kSecTableSchema);
    mrsample::MakeDb(user + "/UsrBlocks.db3",
                     "CREATE TABLE UsrBlocks (id INTEGER, \"order\" INTEGER, securityid TEXT, name TEXT, wizardkey "
                     "TEXT, namecolor TEXT, tagcolor TEXT, component TEXT, args TEXT, shortname TEXT);"
                     "INSERT INTO UsrBlocks VALUES (2952790016,0,'','自选股','ZXG','','','sh600000','','自选');");
    INITREQ req;
    std::memset(&req, 0, sizeof(req));
    std::strncpy(req.RuleFilePath, mrsample::RuleDir().c_str(), 255);
    std::strncpy(req.DbFilePath, mrsample::DbDir().c_str(), 255);
    std::strncpy(req.UserPath, user.c_str(), 255);
    std::strncpy(req.FinanceFilePath, mrsample::DbDir().c_str(), 255);
    req.BaseDate = baseDate;
    inst_ = new CMRInstance();
    std::memset(&err_, 0, sizeof(err_));
    inst_->Init(&err_, &req, appType, std::malloc, std::free);
  }
  ~BlockSampleInstance() { inst_->ReleaseRef(); }
  BlockSampleInstance(const BlockSampleInstance&) = delete;
  BlockSampleInstance& operator=(const BlockSampleInstance&) = delete;

  CMRInstance& inst() { return *inst_; }
  const MRERRINF& loadErr() const { return err_; }

 private:
  mrtest::TempDir dir_;
  std::vector<MrLoaderEntry> entries_;
  MrLoaderTable table_;
  MrScopedLoaders scope_;
  CMRInstance* inst_ = nullptr;
  MRERRINF err_;
};

}  // namespace mrblocks
