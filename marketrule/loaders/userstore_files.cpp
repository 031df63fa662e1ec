/*
 * Writes new user files to disk and patches older block stores, keeping no state between calls.
 * The loader steps at the end only unpack the path and data id from their arguments. For databases
 * the id picks the work: 15 is the block store, 17 the security table, and other ids do nothing.
 * Creation of a database reports failures through err as negative codes, while the XML writer and
 * the column migration fail silently.
 */
#include "marketrule/loaders/userstore_files.h"

#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "marketrule/core/mr_format.h"
#include "marketrule/loaders/sqlite_layer.h"

namespace {

// UNIQUE on name is what lets the defaults' INSERT OR IGNORE skip a name already present, and what
// makes a second block of the same name fail.
const char* kUsrBlocksSchema =
    "CREATE TABLE UsrBlocks ( id INTEGER NULL,         'order' INTEGER NULL,    name TEXT UNIQUE,        "
    "shortname TEXT NULL,     wizardkey TEXT NULL,     namecolor TEXT NULL,     tagcolor TEXT NULL,      "
    "component TEXT NULL,     args TEXT NULL,          securityid TEXT NULL,    update_time TIMESTAMP DEFAULT "
    "CURRENT_TIMESTAMP); ";

// Each id is a block type shifted left by 24 bits with running number 0: 2952790016 is 176 << 24.
// InsertUsrBlock takes the highest id of a type plus one, so the first block added to type 176
// gets 2952790017. The ids exceed INT32_MAX and must be handled as unsigned.
const char* kUsrBlocksDefaults =
    "INSERT OR IGNORE INTO UsrBlocks(id, 'order', name, shortname) VALUES  (2952790016, 4, '自选股', '自选')        "
    ", (2969567232, 5, '临时条件股', '')    , (3154116608, 6, '上次选股', '')      , (3170893824, 7, '上次浏览', '')      "
    ", (3036676096, 8, '雷达板块', '')      , (3053453312, 9, '预警板块', '')      ";

// The key is the pair, so a SecurityID may occur again with another Symbol.
const char* kSecTableSchema =
    "CREATE TABLE SecTable (             SecurityID TEXT NULL,               ListDate INTEGER NULL,              "
    "SecurityType INTEGER NULL,          SubType INTEGER NULL,               Currency INTEGER NULL,              "
    "Interest INTEGER NULL,              QtyUnit INTEGER NULL,               ComStatus INTEGER NULL,             "
    "UniStatus INTEGER NULL,             GageRatio INTEGER NULL,             MinChunit INTEGER NULL,             "
    "PrevClose BIGINT NULL,              UpLimit BIGINT NULL,                DownLimit BIGINT NULL,              "
    "Symbol TEXT NULL,                   PRIMARY KEY(SecurityID, Symbol)     )";

// Turns an SQLite code into a negative error: 14 becomes -14, 0 becomes -1 and a negative value
// stays as it is.
int32_t Negative(int rc) { return rc > 0 ? -rc : (rc == 0 ? -1 : rc); }

}  // namespace

void CreateUsrXml(MRERRINF*, const char* path) {
  if (!path || !*path) return;
  // Written beside the target and renamed over it, so a failed write never leaves half a file.
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  bool ok = std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QMXStudio version=\"1.1.1\"></QMXStudio>\n\n", f) >= 0;
  // Buffered data may reach the disk only at fclose, so its result counts too. It stands before &&
  // so that the file is closed even when fputs failed.
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path) != 0) std::remove(tmp.c_str());
}

// The table is created without IF NOT EXISTS, so a file that already has it ends in the error
// branch and its rows are not touched.
void CreateUsrBlocksDb(MRERRINF* err, const char* path, int32_t dataId) {
  const char* schema = dataId == 15 ? kUsrBlocksSchema : dataId == 17 ? kSecTableSchema : nullptr;
  if (!schema || !path || !*path) return;
  std::string utf8 = GBK2UTF8Str(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(utf8.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; it holds the detailed text and
    // still has to be closed. It is null when no memory was left for it.
    const char* why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    std::fprintf(stderr, "Can't open database: %s\n", why);
    // A failure is negative here: a positive code would read as success with a warning.
    MrError(err, Negative(rc), "Can't open database: %s", why);
    if (db) sqlite3_close(db);
    return;
  }
  char* message = nullptr;
  rc = sqlite3_exec(db, schema, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    MrError(err, Negative(rc), "Create DB SQL error: %s", message ? message : sqlite3_errstr(rc));
  } else if (dataId == 15) {
    // The pointer is about to be reused, so the first message is released and reset here; the free
    // at the end then handles the second one, and null is harmless there.
    sqlite3_free(message);
    message = nullptr;
    rc = sqlite3_exec(db, GBK2UTF8Str(kUsrBlocksDefaults).c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) MrError(err, Negative(rc), "Init UsrBlocks Failed: %s", message ? message : sqlite3_errstr(rc));
  }
  sqlite3_free(message);
  sqlite3_close(db);
}

// Checks through a read-only link first, so a store that already has the column is never opened
// for writing.
void OpenUsrBlocksDb(const char* path, int32_t dataId) {
  if (dataId != 15 || !path || !*path) return;
  MRERRINF scratch{};
  sqlite3* db = nullptr;
  if (OpenDbReadOnly(&db, path, &scratch) != 0) return;
  int64_t present = 0;
  // The query gives a row only if the column exists, so present stays 0 without it. It also stays
  // 0 when there is no UsrBlocks table; the ALTER below then fails without effect.
  int32_t rc = RunStatement(
      db, "SELECT 1 FROM pragma_table_info('UsrBlocks') WHERE name = 'shortname'",
      [&](sqlite3_stmt* s) { present = sqlite3_column_int64(s, 0); }, &scratch, 1);
  sqlite3_close(db);
  if (rc != 0 || present > 0) return;
  db = nullptr;
  // Opened without the CREATE flag, so a file that has gone since the check is not made anew as an
  // empty database.
  if (sqlite3_open_v2(GBK2UTF8Str(path).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
    sqlite3_exec(db, "ALTER TABLE UsrBlocks ADD shortname TEXT NULL", nullptr, nullptr, nullptr);
  if (db) sqlite3_close(db);
}

void CreateUserXmlStep(CMRInstance&, MRERRINF* err, const MrLoadArgs& args) { CreateUsrXml(err, args.path); }
void CreateUserDbStep(CMRInstance&, MRERRINF* err, const MrLoadArgs& args) {
  CreateUsrBlocksDb(err, args.path, args.dataId);
}
void OpenUserDbStep(CMRInstance&, MRERRINF*, const MrLoadArgs& args) { OpenUsrBlocksDb(args.path, args.dataId); }
