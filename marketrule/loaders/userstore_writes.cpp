// Writes of the user-block store "UsrBlocks.db3" through the instance's kept link: prepared
// statements with bound parameters only, the id allocation and the insert in one transaction.
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/loaders/sqlite_layer.h"
#include "marketrule/loaders/userstore_files.h"

namespace {

constexpr int32_t kUserBlocksDataId = 15;

int32_t FailCode(int rc) { return rc < 0 ? rc : (rc == 0 ? -1 : -rc); }

sqlite3* UserBlocksLink(CMRInstance& inst, MRERRINF* err) {
  sqlite3* db = inst.LinkOfDataId(kUserBlocksDataId);
  if (!db) MrError(err, -1, "there is no user blocks db link");
  return db;
}

// A fixed text field of the record, up to its first NUL and never past the field.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// One prepared statement; finalized on scope exit.
class Statement {
 public:
  Statement(sqlite3* db, MRERRINF* err, const char* sql) : db_(db), err_(err) {
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
      MrError(err, FailCode(rc), "Failed to prepare statement: %s", sqlite3_errmsg(db));
      if (stmt_) sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void Text(int index, const std::string& value) {
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  void Int(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  // Runs the statement to its end (a row is read into *first when given). False with err set.
  bool Run(int64_t* first = nullptr) {
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW)
      if (first && sqlite3_column_type(stmt_, 0) != SQLITE_NULL) *first = sqlite3_column_int64(stmt_, 0);
    if (rc == SQLITE_DONE) return true;
    MrError(err_, FailCode(rc), "Failed to execute statement: %s", sqlite3_errmsg(db_));
    return false;
  }

 private:
  sqlite3* db_;
  MRERRINF* err_;
  sqlite3_stmt* stmt_ = nullptr;
};

bool Exec(sqlite3* db, MRERRINF* err, const char* sql) {
  Statement s(db, err, sql);
  return s.ok() && s.Run();
}

// Binds the nine written columns in the order order, name, shortname, securityid, wizardkey,
// namecolor, tagcolor, component, args from parameter 2 on (parameter 1 is the id).
void BindColumns(Statement& s, const UsrBlockSec* r) {
  s.Int(2, r->order);
  s.Text(3, GBK2UTF8Str(Field(r->name, sizeof(r->name)).c_str()));
  s.Text(4, GBK2UTF8Str(Field(r->shortname, sizeof(r->shortname)).c_str()));
  s.Text(5, Field(r->securityid, sizeof(r->securityid)));
  s.Text(6, Field(r->wizardkey, sizeof(r->wizardkey)));
  s.Text(7, Field(r->namecolor, sizeof(r->namecolor)));
  s.Text(8, Field(r->tagcolor, sizeof(r->tagcolor)));
  s.Text(9, Field(r->component, sizeof(r->component)));
  s.Text(10, Field(r->args, sizeof(r->args)));
}

// Runs a statement on the row of id that must change exactly that row.
void ChangeRow(CMRInstance& inst, MRERRINF* err, const UsrBlockSec* record, const char* sql, bool bindColumns) {
  sqlite3* db = UserBlocksLink(inst, err);
  if (!db) return;
  Statement s(db, err, sql);
  if (!s.ok()) return;
  const uint32_t id = static_cast<uint32_t>(record->id);
  s.Int(1, id);
  if (bindColumns) BindColumns(s, record);
  if (!s.Run()) return;
  if (sqlite3_changes(db) == 0) {
    MrError(err, -1, "user block %u not found", id);
    return;
  }
  MrClear(err);
}

}  // namespace

void InsertUsrBlock(CMRInstance& inst, MRERRINF* err, UsrBlockSec* record) {
  sqlite3* db = UserBlocksLink(inst, err);
  if (!db) return;
  const uint32_t type = static_cast<uint32_t>(record->id) & 0xFFu;
  if (!Exec(db, err, "BEGIN IMMEDIATE")) return;
  bool done = false;
  uint32_t id = (type << 24) | 1u;
  {
    Statement next(db, err, "SELECT MAX(id)+1 AS id FROM UsrBlocks WHERE (id >> 24) = ?1");
    int64_t value = 0;
    if (next.ok()) {
      next.Int(1, type);
      if (next.Run(&value)) {
        if (value > 0) id = static_cast<uint32_t>(value);
        if (value > 0 && (static_cast<uint64_t>(value) >> 24) != type) {
          MrError(err, -1, "no user block id left in type %u", type);
        } else {
          Statement insert(db, err,
                           "INSERT INTO UsrBlocks(id, \"order\", name, shortname, securityid, wizardkey, namecolor, "
                           "tagcolor, component, args) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
          if (insert.ok()) {
            insert.Int(1, id);
            BindColumns(insert, record);
            done = insert.Run();
          }
        }
      }
    }
  }
  if (done) {
    done = Exec(db, err, "COMMIT");
  }
  if (!done) {
    MRERRINF scratch{};
    Exec(db, &scratch, "ROLLBACK");
    return;
  }
  record->id = static_cast<int32_t>(id);
  MrClear(err);
}

void UpdateUsrBlock(CMRInstance& inst, MRERRINF* err, const UsrBlockSec* record) {
  ChangeRow(inst, err, record,
            "UPDATE UsrBlocks SET \"order\" = ?2, name = ?3, shortname = ?4, securityid = ?5, wizardkey = ?6, "
            "namecolor = ?7, tagcolor = ?8, component = ?9, args = ?10 WHERE id = ?1",
            true);
}

void DeleteUsrBlock(CMRInstance& inst, MRERRINF* err, const UsrBlockSec* record) {
  ChangeRow(inst, err, record, "DELETE FROM UsrBlocks WHERE id = ?1", false);
}
