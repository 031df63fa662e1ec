/*
 * Turns the host's JSON text into a HostConfig and supplies the string rules applied to such
 * settings. Reading and parsing are separate steps: one function loads a size-limited file into a
 * string, the other checks the text and copies the recognised members out of the JSON document, so
 * the result doesn't depend on that document's lifetime. The remaining functions keep no state and
 * work on their arguments alone: they look up routes, match module lists, check names and paths,
 * and fill in parameter texts.
 */
#include "HostConfig.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "helper/JsonReader.h"
#include "helper/helper.h"

namespace {

std::string Trim(std::string_view s) {
  // Only blanks and tabs are cut; a line break at either end stays part of the text.
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

bool HasControl(std::string_view s) {
  // Bytes are taken as unsigned, so those of a multi-byte UTF-8 character (0x80 and up) don't
  // count as below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool IsInteger(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  // A lone "-" has no digits and is refused. At most 18 digits pass, which keeps the value within
  // a signed 64-bit integer.
  if (i >= s.size() || s.size() - i > 18) return false;
  for (; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Deepest nesting of objects and arrays a "qmxhost.json" may have (its own layout needs three;
// module "params" add a few). The reader refuses a deeper file as it reads it; writing module
// "params" back out recurses once per level.
constexpr int kMaxHostJsonDepth = 64;

}  // namespace

bool ParseHostConfig(std::string_view text, HostConfig* out, std::string* reason) {
  *out = HostConfig{};
  // A UTF-8 byte-order mark is refused with a message of its own.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    if (reason) *reason = "parse error at offset 0: a byte-order mark precedes the JSON value";
    return false;
  }
  // Strict JSON in one pass: valid UTF-8, no comments, trailing commas or anything after the
  // value, nesting bounded as it is read.
  rapidjson::Document doc;
  if (const qmxjson::JsonError error = qmxjson::ParseJson(text, &doc, kMaxHostJsonDepth);
      !error.ok()) {
    if (reason) {
      *reason = "parse error at offset " + std::to_string(error.offset) + ": ";
      *reason += error.tooDeep ? "objects and arrays nested deeper than " +
                                     std::to_string(kMaxHostJsonDepth) + " levels"
                               : qmxjson::WhatText(error);
    }
    return false;
  }
  if (!doc.IsObject()) {
    if (reason) *reason = "the top level is not a JSON object";
    return false;
  }
  if (auto it = doc.FindMember("routerRules"); it != doc.MemberEnd() && it->value.IsArray()) {
    for (const auto& rule : it->value.GetArray()) {
      if (!rule.IsObject()) continue;
      auto f = rule.FindMember("func");
      auto m = rule.FindMember("servMode");
      if (f == rule.MemberEnd() || !f->value.IsString()) continue;
      if (m == rule.MemberEnd() || !m->value.IsString()) continue;
      // Assigning through the index is what lets a later rule for the same function win; insert
      // would keep the first. The explicit lengths keep text after an embedded zero character.
      out->routerRules[std::string(f->value.GetString(), f->value.GetStringLength())] =
          std::string(m->value.GetString(), m->value.GetStringLength());
    }
  }
  if (auto it = doc.FindMember("serviceMoudles"); it != doc.MemberEnd() && it->value.IsArray()) {
    out->hasModules = true;
    for (const auto& m : it->value.GetArray()) {
      // An entry starts out unusable and is appended whatever its content, so positions in modules
      // match those in the JSON array and a caller can tell a malformed entry from an absent one.
      HostModuleEntry e;
      if (m.IsObject()) {
        auto n = m.FindMember("name");
        auto l = m.FindMember("moudle");
        e.usable = n != m.MemberEnd() && n->value.IsString() && l != m.MemberEnd() && l->value.IsString();
        if (e.usable) {
          e.name.assign(n->value.GetString(), n->value.GetStringLength());
          e.moudle.assign(l->value.GetString(), l->value.GetStringLength());
          if (auto p = m.FindMember("params"); p != m.MemberEnd()) {
            if (p->value.IsString()) {
              e.params.assign(p->value.GetString(), p->value.GetStringLength());
            } else {
              // Any other value is written back as JSON text: {"a": 1} becomes {"a":1}, and a JSON
              // null becomes the four characters null rather than an empty text.
              rapidjson::StringBuffer buf;
              rapidjson::Writer<rapidjson::StringBuffer> w(buf);
              p->value.Accept(w);
              e.params.assign(buf.GetString(), buf.GetSize());
            }
          }
          if (auto p = m.FindMember("paramsPath"); p != m.MemberEnd() && p->value.IsString())
            e.paramsPath.assign(p->value.GetString(), p->value.GetStringLength());
          // IsTrue answers false for every other value, so 1 or "true" leaves the flag off without
          // an error.
          if (auto p = m.FindMember("preInit"); p != m.MemberEnd()) e.preInit = p->value.IsTrue();
          if (auto p = m.FindMember("svcmoudle"); p != m.MemberEnd()) e.svcModule = p->value.IsTrue();
        }
      }
      out->modules.push_back(std::move(e));
    }
  }
  if (auto it = doc.FindMember("runServer"); it != doc.MemberEnd() && it->value.IsString()) {
    out->hasRunServer = true;
    out->runServer.assign(it->value.GetString(), it->value.GetStringLength());
  }
  return true;
}

bool ReadTextFile(const std::string& path, size_t maxSize, std::string* text, std::string* reason) {
  text->clear();
  // A directory opens as a stream too, and then answers no size worth the name.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A missing path is not refused here; it falls through to the open below, which gives the
  // "cannot open" reason.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    if (reason) *reason = path + " is not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (reason) *reason = "cannot open " + path;
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<unsigned long long>(size) > maxSize) {
    if (reason) *reason = path + " is larger than " + std::to_string(maxSize) + " bytes";
    return false;
  }
  in.seekg(0, std::ios::beg);
  text->resize(static_cast<size_t>(size));
  // An empty file skips the read and succeeds with an empty text. A read that delivers fewer bytes
  // than the measured size fails, and the partial text is cleared.
  if (size > 0 && !in.read(text->data(), size)) {
    text->clear();
    if (reason) *reason = "cannot read " + path;
    return false;
  }
  return true;
}

std::string RouteModeOf(const std::map<std::string, std::string>& rules, const std::string& funcName) {
  if (auto it = rules.find(funcName); it != rules.end()) return it->second;
  const size_t slash = funcName.rfind('/');
  if (slash != std::string::npos) {
    if (auto it = rules.find(funcName.substr(0, slash) + "/*"); it != rules.end()) return it->second;
  }
  return {};
}

bool ModuleListAdmits(const std::string& list, const std::string& name) {
  if (list.find('*') != std::string::npos) return true;
  size_t start = 0;
  // The bound includes list.size() so that the last piece is still compared; start then becomes
  // size + 1 and ends the loop. With "a, b" the pieces compared are "a" and "b".
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (Trim(std::string_view(list).substr(start, comma - start)) == name) return true;
    start = comma + 1;
  }
  return false;
}

std::string ModuleBaseName(const std::string& moudle) {
  // "libx.so" comes back whole, while "calc.pyd" gives "calc" and "a.b.dll" gives "a.b".
  if (moudle.size() > 3 && moudle.compare(moudle.size() - 3, 3, ".so") == 0) return moudle;
  const size_t dot = moudle.rfind('.');
  if (dot == std::string::npos || dot == 0) return moudle;
  return moudle.substr(0, dot);
}

// The text may stand anywhere in the name, whereas DynamicLibrary::FileName removes ".pyd" only at
// the end.
bool IsPydModule(const std::string& moudle) { return moudle.find(".pyd") != std::string::npos; }

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || HasControl(name)) return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos;
}

bool IsContainedRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos || HasControl(path))
    return false;
  size_t start = 0;
  // Running up to and including path.size() makes a trailing slash yield an empty last component,
  // so "a/" is refused just as "a//b" is.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::string JsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters for the c < 0x20 test: as signed values, UTF-8 bytes would be
  // negative and be escaped instead of copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string ReplaceModulePlaceholders(std::string text, const std::string& tempDir, const std::string& installDir,
                                      const std::map<std::string, std::string>& env) {
  ReplaceAll(text, "%Temporary%", JsonEscape(tempDir));
  ReplaceAll(text, "%HomePath%", JsonEscape(installDir));
  std::string value = "null";
  if (auto it = env.find("strategy_type"); it != env.end())
    value = IsInteger(it->second) ? it->second : "\"" + JsonEscape(it->second) + "\"";
  // The quotes belong to the searched text, so they disappear with the placeholder:
  // "%strategyType%" in quotes becomes a bare 3 for the value 3, and "abc" with new quotes for the
  // value abc.
  ReplaceAll(text, "\"%strategyType%\"", value);
  return text;
}

std::string NormalizeHomePath(const std::string& home) {
  std::string h = home;
  if (!h.empty() && (h.back() == '/' || h.back() == '\\')) h.pop_back();
  // Backslashes are converted before double slashes are collapsed, so a doubled backslash also
  // ends up as a single "/".
  ReplaceAll(h, "\\", "/");
  ReplaceAll(h, "//", "/");
  return h;
}
