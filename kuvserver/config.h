// The stand-in server's configuration file.
//
// Lines of "name = value"; "[section]" lines open a section (a word and a name: "[user
// alice]", "[file cfile:kuvclnt.cfg]", "[database MEDL]"); "#" and "//" start a comment
// that runs to the end of the line, on a line of its own or after a blank behind a value or
// a section line (a value may begin with "#": "field = #9"), "/* ... */" is a comment; a
// value may be written between double quotes (with \", \\, \n and \t inside), and one that
// holds " #" or " //" must be. Names are compared without case. Repeated top-level names
// ("fault") add.
//
// Top level: port, address (default 127.0.0.1), max_clients (256), login_timeout (30 seconds
// in which a connection must log in, without logins send a request, or be closed; 0: no
// limit), request_log, login_mode
// (LOGINREQ: 0 none, 1 checksum, 2 crypt, 3 salted checksum), salt (a fixed salt; default a
// fresh random one per request), server_id, server_name, server_type, server_desc, prefix
// (default "QB$"), version (default 10), org_id, org_name, site_id, site_name, date and time
// (fixed answers to the server date, YYYYMMDD and HHMMSS), fault (see faults.h).
// [user NAME]: password, expired (1: the first login must change the password).
// [file TAG]: path (relative to the configuration file's directory), or text.
// [database ID]: name, ipname, publisher, details, dates, setid, indent, type; control (the
// control file of a database the build tools wrote, or a directory holding one, relative to
// the configuration file's directory); "item.KEY = value" (a database-information item,
// answered for KEY and in place of what the server works out); "tag.NAME = value" (a
// database tag); thesaurus, toc, help, graphics (files of the database's thesaurus, table of
// contents, help topics and graphics, in the section format of reference.h, relative to
// the configuration file's directory).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kuvserver {

struct UserEntry {
  std::string name;
  std::string password;  // plain text as configured
  std::string changed;   // the second checksum sent by a password change (then it replaces `password`)
  bool expired = false;
};

struct FileEntry {
  std::string tag;
  std::string path;  // absolute after loading; empty when `text` is the contents
  std::string text;
  bool has_text = false;
};

struct DatabaseEntry {
  std::string id;  // DBID
  std::string name, ipname, publisher, details, dates, setid;
  int indent = 1;
  int type = 0;
  std::string control;                              // absolute after loading; empty: a list entry only
  std::string thesaurus, toc, help, graphics;       // absolute after loading; empty: none
  std::map<std::string, std::string> items;          // by upper-case key
  std::vector<std::pair<std::string, std::string>> tags;
};

struct ServerConfig {
  int port = -1;
  std::string address = "127.0.0.1";
  int max_clients = 256;  // as many as a gateway has connection slots
  int login_timeout = 30;  // seconds a connection may take to log in (0: no limit)
  std::string request_log;
  int login_mode = 0;
  std::string salt;
  std::string server_id = "KUVSTAND";
  std::string server_name = "Stand-in KUV server";
  int server_type = 1;
  std::string server_desc = "kuvserver";
  std::string prefix = "QB$";
  int version = 10;
  std::string org_id, org_name, site_id, site_name;
  std::string date, time;
  std::vector<std::string> faults;
  std::vector<UserEntry> users;
  std::vector<FileEntry> files;
  std::vector<DatabaseEntry> databases;
  std::string directory;  // of the configuration file
};

// A file of sections: "name = value" lines (a value bare or between double quotes, as in
// the configuration), "[kind name]" lines opening a section, comments as in the
// configuration. Items before the first section belong to a section of empty kind, which is
// always the first. Names are lower-cased; a name may repeat.
struct SectionItem {
  int line = 0;
  std::string name;
  std::string value;
};
struct Section {
  int line = 0;
  std::string kind;  // lower-cased
  std::string name;  // as written
  std::vector<SectionItem> items;
};
// Empty on success, else "line N: what is wrong".
std::string ParseSections(const std::string& text, std::vector<Section>* out);
// Reads a whole file (at most `limit` bytes); false with `error` naming the file.
bool ReadWholeFile(const std::string& path, size_t limit, std::string* out, std::string* error);

// A decimal number from low to high, the whole text; false otherwise.
bool ParseNumber(const std::string& text, long low, long high, int* out);

// Reads the configuration text; `directory` resolves relative paths. Returns an empty
// text on success, else "line N: what is wrong".
std::string ParseServerConfig(const std::string& text, const std::string& directory, ServerConfig* out);
// Reads the file; errors name it.
std::string LoadServerConfig(const std::string& path, ServerConfig* out);

}  // namespace kuvserver
