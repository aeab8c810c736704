// Requests about the server itself: information, login, password change, logout, date
// and the list of databases.
#include <crypt.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/util/password.h"
#include "kuvserver/handlers.h"

namespace kuvserver {

// Formats the value pw_encrypt gives for the text as eight zero-padded lowercase hex digits, so
// 0x1f becomes "0000001f"; the nine-byte buffer holds those digits and the terminator.
std::string ChecksumHex(const std::string& text) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(pw_encrypt(text.c_str())));
  return hex;
}

// The crypt_data is zeroed before crypt_r uses it. A null result or one starting with '*' gives an
// empty string, which CheckPassword counts as no match.
std::string DesCrypt(const std::string& password, const std::string& salt) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* result = crypt_r(password.c_str(), salt.c_str(), data.get());
  if (!result || result[0] == '*') return {};
  return result;
}

// Hex checksums may come in either case, so "0A1B" matches "0a1b"; texts of different lengths
// never match.
static bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The second checksum of the user's password: what a password change sends, and what
// modes 1 and 3 are checked against.
static std::string SecondChecksum(const UserEntry& user) {
  // A password set through HandleSetPassword is kept in `changed`, and it replaces the checksum of
  // the checksum of the plain password.
  if (!user.changed.empty()) return user.changed;
  return ChecksumHex(ChecksumHex(user.password));
}

// Mode 0 never reaches this function, because HandleLogin accepts every login in that mode first;
// any mode other than 1, 2 or 3 returns true here.
bool CheckPassword(int mode, const UserEntry& user, const std::string& sent, const std::string& salt) {
  switch (mode) {
    case 1:  // the checksum of the password
      return EqualNoCase(ChecksumHex(sent), SecondChecksum(user));
    case 2: {  // DES crypt with the two-character salt
      // Once a user has changed their password, mode 2 cannot check it, because only `changed`
      // holds the new value and there is no plain password to crypt.
      if (!user.changed.empty() || salt.size() != 2) return false;
      const std::string expected = DesCrypt(user.password, salt);
      return !expected.empty() && expected == sent;
    }
    case 3:  // the checksum of the second checksum followed by the salt
      // The client hashes the second checksum with the salt appended, so a replayed answer fails
      // once the salt changes.
      return !salt.empty() && EqualNoCase(sent, ChecksumHex(SecondChecksum(user) + salt));
    default:
      return true;
  }
}

void HandleServerInfo(Context& c) {
  const ServerConfig& cfg = c.service.config();
  // The client's PREFIX is stored in the session before the reply, whether or not anything else in
  // the request is used.
  if (const std::string* prefix = FindValue(c.request.body, "PREFIX")) c.session.client_prefix = *prefix;
  Record r;
  r["SERVERID"] = Value::Text(cfg.server_id);
  r["SERVERNAME"] = Value::Text(cfg.server_name);
  r["SERVERTYPE"] = Value::Number(cfg.server_type);
  r["SERVERDESC"] = Value::Text(cfg.server_desc);
  r["PREFIX"] = Value::Text(cfg.prefix);
  r["VERSION"] = Value::Number(cfg.version);
  r["LOGINREQ"] = Value::Number(cfg.login_mode);
  r["ORGID"] = Value::Text(cfg.org_id);
  r["ORGNAME"] = Value::Text(cfg.org_name);
  r["SITEID"] = Value::Text(cfg.site_id);
  r["SITENAME"] = Value::Text(cfg.site_name);
  c.reply.Records({r});
}

void HandleLogin(Context& c) {
  const int mode = c.service.config().login_mode;
  const std::string* name = FindValue(c.request.body, "USERNAME");
  const std::string* password = FindValue(c.request.body, "PASSWORD");
  const std::string user_name = name ? *name : std::string();

  // A login request with no PASSWORD only asks for a salt. Mode 2 gets a two-character salt for
  // crypt, mode 3 gets an eight-character one, and other modes get an empty SALT.
  if (!password) {  // the salt form
    Record r;
    if (mode == 2 || mode == 3) {
      c.session.salt = c.service.NewSalt(mode == 2 ? 2 : 8);
      r["SALT"] = Value::Text(c.session.salt);
    } else {
      r["SALT"] = Value::Empty();
    }
    c.reply.Records({r});
    return;
  }

  // The salt is copied and then cleared, so each salt can be used for one attempt only, successful
  // or not.
  const std::string salt = c.session.salt;
  c.session.salt.clear();  // a salt serves one login
  if (mode == 0) {
    c.session.logged_in = true;
    c.session.user = user_name;
    c.reply.Records({});
    return;
  }
  // A failed attempt logs the session out even if it was logged in before.
  c.session.logged_in = false;
  c.session.must_change = false;
  UserEntry* user = c.service.FindUser(user_name);
  if (!user) {
    c.reply.Error(kCodeUnknownUser, "Unknown user name", "USERNAME");
    return;
  }
  if ((mode == 2 || mode == 3) && salt.empty()) {
    c.reply.Error(kCodeBadPassword, "Invalid password", "no salt was asked for");
    return;
  }
  if (!CheckPassword(mode, *user, *password, salt)) {
    c.reply.Error(kCodeBadPassword, "Invalid password", "PASSWORD");
    return;
  }
  c.session.logged_in = true;
  c.session.user = user->name;
  // An expired password still logs the user in, but must_change is set and the reply is an error.
  if (user->expired) {
    c.session.must_change = true;
    c.reply.Error(kCodePasswordExpired, "The password has expired", "PASSWORD");
    return;
  }
  c.reply.Records({});
}

void HandleSetPassword(Context& c) {
  const std::string* password = FindValue(c.request.body, "PASSWORD");
  UserEntry* user = c.service.FindUser(c.session.user);
  // The new value must be exactly eight characters, the length of a ChecksumHex result. It is
  // stored in lower case, and if the session has no known user the reply still reports success.
  if (!password || password->size() != 8) {
    c.reply.Error(kCodeBadValue, "The new password is missing", "PASSWORD");
    return;
  }
  if (c.service.config().login_mode == 2) {
    c.reply.Error(kCodeNotAvailable, "Passwords cannot be changed on this server", "login mode 2");
    return;
  }
  if (user) {
    user->changed = *password;
    for (char& ch : user->changed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    user->expired = false;
  }
  c.session.must_change = false;
  c.reply.Records({});
}

void HandleLogout(Context& c) {
  c.session.logged_in = false;
  c.session.must_change = false;
  c.session.user.clear();
  c.reply.Records({});
}

void HandleServerDate(Context& c) {
  int64_t days = 0, periods = 0;
  if (!RequestNumber(c, "DAYINC", 0, &days) || !RequestNumber(c, "PERINC", 0, &periods)) return;
  std::tm tm = c.service.Now();
  // A period is a month.
  tm.tm_mday += static_cast<int>(days);
  tm.tm_mon += static_cast<int>(periods);
  tm.tm_isdst = -1;
  // mktime normalizes fields that overflow: month 0 with day 32 becomes month 1, day 1. The month
  // steps count as periods.
  std::mktime(&tm);
  Record r;
  // The date is packed as year*10000+month*100+day, and the time as hour*10000+minute*100+second,
  // so 14:05:09 gives 140509.
  r["DATE"] = Value::Number((tm.tm_year + 1900) * 10000LL + (tm.tm_mon + 1) * 100 + tm.tm_mday);
  r["TIME"] = Value::Number(tm.tm_hour * 10000LL + tm.tm_min * 100 + tm.tm_sec);
  c.reply.Records({r});
}

// Empty configuration texts are sent as Empty values, not as zero-length text.
Value TextOrEmpty(const std::string& s) { return s.empty() ? Value::Empty() : Value::Text(s); }

Record DatabaseEntryItems(const DatabaseEntry& d) {
  Record r;
  r["DBID"] = Value::Text(d.id);
  r["DBNAME"] = TextOrEmpty(d.name);
  r["IPNAME"] = TextOrEmpty(d.ipname);
  r["PUBLISHER"] = TextOrEmpty(d.publisher);
  r["DETAILS"] = TextOrEmpty(d.details);
  r["DATESCOVERED"] = TextOrEmpty(d.dates);
  r["QB$DBSETID"] = TextOrEmpty(d.setid);
  r["INDENT"] = Value::Number(d.indent);
  r["QB$DATABASETYPE"] = Value::Number(d.type);
  return r;
}

void HandleDatabaseList(Context& c) {
  int64_t first = 1, max = 32767, structured = 0;
  if (!RequestNumber(c, "FIRST", 1, &first) || !RequestNumber(c, "MAXRECS", 32767, &max) ||
      !RequestNumber(c, "STRUCTUREDLIST", 0, &structured))
    return;
  std::vector<Record> records;
  int64_t ordinal = 0;
  for (const DatabaseEntry& d : c.service.config().databases) {
    // Entries that are not databases ("$" set ids) appear only in a structured list.
    if (!structured && !d.setid.empty() && d.setid[0] == '$') continue;
    // The ordinal starts at 1 and counts only the entries that are listed. With FIRST 3, the first
    // two listed entries are skipped, and MAXRECS then limits how many records are returned.
    if (++ordinal < first) continue;
    if (static_cast<int64_t>(records.size()) >= max) break;
    records.push_back(DatabaseEntryItems(d));
  }
  // The list reader cannot take a record split over messages: long texts are cut instead.
  c.reply.Records(records);
}

}  // namespace kuvserver
