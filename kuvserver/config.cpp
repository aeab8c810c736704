// Reading the stand-in server's configuration file.
#include "kuvserver/config.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/platform/trustread.h"

namespace kuvserver {

namespace {

// Returns a copy with each byte lowered; the cast to unsigned char keeps std::tolower defined for
// bytes above 127, and Upper below does the same.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// b moves past leading whitespace and e back past trailing whitespace, so an all-blank string ends
// with b == e and yields an empty string.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// A value: bare (trimmed) or between double quotes with \" and \\ escapes.
bool ReadValue(const std::string& raw, std::string* out) {
  std::string v = Trim(raw);
  // An unquoted value is returned trimmed as it stands, so " 9 " gives "9" and an empty value is
  // accepted.
  if (v.empty() || v[0] != '"') {
    *out = v;
    return true;
  }
  out->clear();
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char e = v[++i];
      out->push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
    } else if (v[i] == '"') {
      // The closing quote ends the value and only blanks may follow it, so "a" b is rejected.
      return Trim(v.substr(i + 1)).empty();
    } else {
      out->push_back(v[i]);
    }
  }
  // No closing quote was found; *out keeps the partial text, and callers report an unterminated
  // value.
  return false;
}

// An empty or absolute path, or an empty directory, leaves the path unchanged; directory "conf"
// with "db.ctl" gives "conf/db.ctl".
std::string Resolve(const std::string& directory, const std::string& path) {
  if (path.empty() || path[0] == '/' || directory.empty()) return path;
  return directory + "/" + path;
}

// The line without the comment that ends it: "#" or "//" after a blank, outside double
// quotes, starts a comment to the end of the line, after a value and after a section line
// alike. A value may begin with "#" or "//" ("field = #9"); a value that holds " #" or
// " //" is written between double quotes.
std::string CutComment(const std::string& t) {
  // A section's name may begin with "#" ("[database #Z39]"): a comment follows its "]".
  const size_t from = t.empty() || t[0] != '[' ? 0 : std::min(t.find(']'), t.size());
  // On a section line from points at its "]" and eq is not looked up. Elsewhere eq marks where the
  // value starts, so a mark that is the value's first non-blank character is kept.
  const size_t eq = from == 0 ? t.find('=') : std::string::npos;
  bool quoted = false;
  for (size_t i = from; i < t.size(); ++i) {
    const char c = t[i];
    if (quoted) {
      // Inside quotes a backslash skips the next character, so \" does not end the quoted part.
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
      continue;
    }
    const bool mark = c == '#' || (c == '/' && i + 1 < t.size() && t[i + 1] == '/');
    if (!mark || i == 0 || (t[i - 1] != ' ' && t[i - 1] != '\t')) continue;
    if (eq != std::string::npos && eq < i && t.find_first_not_of(" \t", eq + 1) == i) continue;  // the value
    // For "port = 80 # web" the "#" follows a blank and is not the value's first character, so the
    // line becomes "port = 80".
    return Trim(t.substr(0, i));
  }
  return t;
}

// Removes "/* ... */" comments (they may span lines) and keeps line breaks for numbering.
std::string StripBlockComments(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_comment = false, in_quote = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside a block comment every character is dropped except newlines, so line numbers counted
    // by getline still match the file.
    if (in_comment) {
      if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') {
        in_comment = false;
        ++i;
      } else if (c == '\n') {
        out.push_back('\n');
      }
      continue;
    }
    if (c == '\n') in_quote = false;
    if (c == '"' && (i == 0 || text[i - 1] != '\\')) in_quote = !in_quote;
    if (!in_quote && c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      in_comment = true;
      ++i;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Base-10 strtol: errno catches values that overflow long, and *end rejects trailing text such as
// "80x". Bounds are inclusive, and *out is written only on success.
bool ParseNumber(const std::string& v, long low, long high, int* out) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (errno || *end || n < low || n > high) return false;
  *out = static_cast<int>(n);
  return true;
}

// Collects generic sections. The first entry is an unnamed section that holds items appearing
// before any header, and each later item goes to the last section opened.
std::string ParseSections(const std::string& text, std::vector<Section>* out) {
  out->assign(1, Section{});
  std::istringstream in(StripBlockComments(text));
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& what) { return "line " + std::to_string(number) + ": " + what; };
  while (std::getline(in, line)) {
    ++number;
    const std::string t = CutComment(Trim(line));
    if (t.empty() || t[0] == '#' || t.rfind("//", 0) == 0) continue;
    if (t[0] == '[') {
      if (t.back() != ']') return fail("section line without \"]\"");
      // The kind is the first word, lower-cased. The rest is the name, which may be empty here;
      // substr(0, npos) takes the whole text when there is no blank.
      const std::string inner = Trim(t.substr(1, t.size() - 2));
      const size_t blank = inner.find_first_of(" \t");
      Section s;
      s.line = number;
      s.kind = Lower(inner.substr(0, blank));
      if (blank != std::string::npos) s.name = Trim(inner.substr(blank));
      if (s.kind.empty()) return fail("empty section line");
      out->push_back(std::move(s));
      continue;
    }
    const size_t eq = t.find('=');
    if (eq == std::string::npos) return fail("expected name = value");
    SectionItem item;
    item.line = number;
    item.name = Lower(Trim(t.substr(0, eq)));
    if (item.name.empty()) return fail("a name is needed before \"=\"");
    if (!ReadValue(t.substr(eq + 1), &item.value)) return fail("unterminated quoted value");
    // An empty returned string means success. On error, out keeps the sections read so far.
    out->back().items.push_back(std::move(item));
  }
  return {};
}

namespace {
// 16u << 20 is 16,777,216 bytes, the limit passed to the platform read.
constexpr size_t kMaxConfigFile = 16u << 20;  // a configuration read into memory
}  // namespace

// Reads through PlatformReadTrusted with the effective user id and limit. Failures produce three
// message forms: refused adds a note, a nonzero error uses strerror, and otherwise the path and
// reason are given.
bool ReadWholeFile(const std::string& path, size_t limit, std::string* out, std::string* error) {
  // A file the configuration names says what is served: read by the rule, each time.
  TrustedText t = PlatformReadTrusted(path, geteuid(), limit);
  if (t.status == TrustedText::read) {
    *out = std::move(t.text);
    return true;
  }
  if (t.status == TrustedText::refused) *error = t.why + " - kuvserver does not use what another user could change";
  else if (t.error != 0) *error = path + ": " + std::strerror(t.error);
  else *error = path + ": " + t.why;
  return false;
}

std::string ParseServerConfig(const std::string& text, const std::string& directory, ServerConfig* out) {
  *out = ServerConfig{};
  out->directory = directory;
  std::istringstream in(StripBlockComments(text));
  std::string line;
  int number = 0;
  // Holds the kind of the last header. Items go to back() of the matching vector; kTop holds until
  // the first header.
  enum { kTop, kUser, kFile, kDatabase } section = kTop;
  auto fail = [&](const std::string& what) { return "line " + std::to_string(number) + ": " + what; };

  while (std::getline(in, line)) {
    ++number;
    const std::string t = CutComment(Trim(line));
    if (t.empty() || t[0] == '#' || t.rfind("//", 0) == 0) continue;
    if (t[0] == '[') {
      if (t.back() != ']') return fail("section line without \"]\"");
      std::string inner = Trim(t.substr(1, t.size() - 2));
      const size_t blank = inner.find_first_of(" \t");
      // Here a header needs both a kind and a name, as in "[file motd]"; a lone word is an error.
      if (blank == std::string::npos) return fail("section \"" + inner + "\" needs a kind and a name");
      const std::string kind = Lower(inner.substr(0, blank));
      const std::string name = Trim(inner.substr(blank));
      if (kind == "user") {
        section = kUser;
        out->users.push_back(UserEntry{name, {}, {}, false});
      } else if (kind == "file") {
        section = kFile;
        out->files.push_back(FileEntry{name, {}, {}, false});
      } else if (kind == "database") {
        section = kDatabase;
        DatabaseEntry db;
        db.id = name;
        // setid defaults to the section name until a setid item overrides it.
        db.setid = name;
        out->databases.push_back(db);
      } else {
        return fail("unknown section kind \"" + kind + "\"");
      }
      continue;
    }
    const size_t eq = t.find('=');
    if (eq == std::string::npos) return fail("expected name = value");
    const std::string name = Lower(Trim(t.substr(0, eq)));
    std::string value;
    if (!ReadValue(t.substr(eq + 1), &value)) return fail("unterminated quoted value");

    auto number_into = [&](long low, long high, int* target) -> std::string {
      if (!ParseNumber(value, low, high, target)) return fail(name + " must be a number from " +
                                                          std::to_string(low) + " to " + std::to_string(high));
      return {};
    };
    std::string err;
    if (section == kUser) {
      UserEntry& u = out->users.back();
      if (name == "password") {
        u.password = value;
      } else if (name == "expired") {
        int e = 0;
        err = number_into(0, 1, &e);
        // Only 0 or 1 is accepted; 1 marks the user expired.
        u.expired = e != 0;
      } else {
        // Once a section is open, every later item belongs to it, so a top-level item placed after
        // a header lands here.
        return fail("unknown user item \"" + name + "\" (top-level items come before the first section)");
      }
    } else if (section == kFile) {
      FileEntry& f = out->files.back();
      if (name == "path") {
        f.path = Resolve(directory, value);
      } else if (name == "text") {
        f.text = value;
        // has_text separates an empty text item from a missing one.
        f.has_text = true;
      } else {
        return fail("unknown file item \"" + name + "\"");
      }
    } else if (section == kDatabase) {
      // For item.X the suffix is upper-cased and stored in a map, so a repeated key overwrites.
      // For tag.X the pair is appended in order, so duplicates are kept.
      DatabaseEntry& d = out->databases.back();
      if (name == "name") d.name = value;
      else if (name == "ipname") d.ipname = value;
      else if (name == "publisher") d.publisher = value;
      else if (name == "details") d.details = value;
      else if (name == "dates") d.dates = value;
      else if (name == "setid") d.setid = value;
      else if (name == "indent") err = number_into(0, 255, &d.indent);
      else if (name == "type") err = number_into(0, INT_MAX, &d.type);
      else if (name == "control") d.control = Resolve(directory, value);
      else if (name == "thesaurus") d.thesaurus = Resolve(directory, value);
      else if (name == "toc") d.toc = Resolve(directory, value);
      else if (name == "help") d.help = Resolve(directory, value);
      else if (name == "graphics") d.graphics = Resolve(directory, value);
      else if (name.rfind("item.", 0) == 0 && name.size() > 5) d.items[Upper(name.substr(5))] = value;
      else if (name.rfind("tag.", 0) == 0 && name.size() > 4) d.tags.emplace_back(Upper(name.substr(4)), value);
      else return fail("unknown database item \"" + name + "\"");
    } else if (name == "port") {
      // Top-level items; each numeric item has its own inclusive range.
      err = number_into(0, 65535, &out->port);
    } else if (name == "address") {
      out->address = value;
    } else if (name == "max_clients") {
      err = number_into(1, 1024, &out->max_clients);
    } else if (name == "login_timeout") {
      err = number_into(0, 86400, &out->login_timeout);
    } else if (name == "request_log") {
      out->request_log = Resolve(directory, value);
    } else if (name == "login_mode") {
      err = number_into(0, 3, &out->login_mode);
    } else if (name == "salt") {
      out->salt = value;
    } else if (name == "server_id") {
      out->server_id = value;
    } else if (name == "server_name") {
      out->server_name = value;
    } else if (name == "server_type") {
      err = number_into(0, INT_MAX, &out->server_type);
    } else if (name == "server_desc") {
      out->server_desc = value;
    } else if (name == "prefix") {
      out->prefix = value;
    } else if (name == "version") {
      err = number_into(0, INT_MAX, &out->version);
    } else if (name == "org_id") {
      out->org_id = value;
    } else if (name == "org_name") {
      out->org_name = value;
    } else if (name == "site_id") {
      out->site_id = value;
    } else if (name == "site_name") {
      out->site_name = value;
    } else if (name == "date") {
      out->date = value;
    } else if (name == "time") {
      out->time = value;
    } else if (name == "fault") {
      // fault may be given several times; each value is appended.
      out->faults.push_back(value);
    } else {
      return fail("unknown item \"" + name + "\"");
    }
    // The first out-of-range number stops parsing.
    if (!err.empty()) return err;
  }

  // Checks that span items.
  static const char kSaltChars[] =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // These checks run after every line because login_mode may appear after salt.
  if (!out->salt.empty()) {
    if (out->salt.size() > 8) return "salt: at most 8 characters";
    for (char c : out->salt)
      if (!std::strchr(kSaltChars, c) || c == '\0') return "salt: only the characters [./0-9A-Za-z]";
    // With login_mode 2 the salt must be exactly two characters.
    if (out->login_mode == 2 && out->salt.size() != 2) return "salt: login_mode 2 needs exactly 2 characters";
  }
  // Each file needs a path or a text item; an empty text still satisfies this through has_text.
  for (const FileEntry& f : out->files)
    if (f.path.empty() && !f.has_text) return "file " + f.tag + ": needs a path or a text";
  return {};
}

std::string LoadServerConfig(const std::string& path, ServerConfig* out) {
  std::string text, error;
  if (!ReadWholeFile(path, kMaxConfigFile, &text, &error)) return error;
  std::string directory = ".";
  const size_t slash = path.rfind('/');
  // "conf/kuv.conf" gives "conf", "/kuv.conf" gives "/", and a bare "kuv.conf" keeps ".".
  if (slash != std::string::npos) directory = slash == 0 ? "/" : path.substr(0, slash);
  const std::string err = ParseServerConfig(text, directory, out);
  return err.empty() ? err : path + ": " + err;
}

}  // namespace kuvserver
