// The configuration items the core reads, and the check that names the items of a task's
// configuration file that nothing reads (a misspelt item is otherwise ignored silently)
// and values that end in what was meant as a comment.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/mm.h"
#include "lib/util/config.h"
#include "lib/util/qbfileio.h"
#include "lib/util/tconfig.h"
#include "lib/ipc/ipc.h"
#include "lib/ipc/ipcstate.h"

// Keep in step with the readers: a test looks for every name they pass.
const char* const cIPC_CORE_ITEMS[] = {
    // IPC_Init (ipcinit.cpp): memory settings, root, volumes, debug switches, log.
    "MM.SPILL_DEVICE", "MM.VM_REQUIRED", "MM.VM_DESIRED", "MM.FAR_REQUIRED", "MM.FAR_DESIRED",
    "qbroot", "volpath", "CORE.DEBUG", "show_debug", "show_debugn", "logfile",
    // The devices file of the volume table (nativefs.cpp, through qbfopen).
    "devices",
    // The socket transport (nwsocket.cpp): the listening port and address, the servers.
    "tcpip_port", "tcpip_address", "server_addr#",
    nullptr};

namespace {

// A tag as the Config compares it: upper-cased, cut to its first characters that count.
std::string Normal(std::string tag) {
  if (tag.size() > static_cast<size_t>(cCONFIG_TAG_MAX)) tag.resize(cCONFIG_TAG_MAX);
  for (char& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return tag;
}

// Whether the normalised tag is `name` (upper-cased; "NAME#" any number after NAME) with
// `prefix` before it.
bool Matches(const std::string& tag, const std::string& prefix, const char* name) {
  std::string want = Normal(prefix + name);
  if (want.empty() || want.back() != '#') return tag == want;
  want.pop_back();
  if (tag.size() <= want.size() || tag.compare(0, want.size(), want) != 0) return false;
  return tag.find_first_not_of("0123456789", want.size()) == std::string::npos;
}

bool Known(const std::string& tag, const char* const* tasks, const char* const* items) {
  std::vector<std::string> prefixes{""};
  for (const char* const* t = tasks; t != nullptr && *t != nullptr; ++t) prefixes.push_back(std::string(*t) + ".");
  for (const std::string& prefix : prefixes) {
    for (const char* const* list : {cIPC_CORE_ITEMS, items}) {
      for (const char* const* n = list; n != nullptr && *n != nullptr; ++n) {
        if (Matches(tag, prefix, *n)) return true;
      }
    }
  }
  return false;
}

}  // namespace

int IPC_LogConfigMistakes(const char* const* tasks, const char* const* items) {
  const IPCState& s = IPCTask();
  if (!s.started || s.config_path[0] == '\0' || s.config_unread) return 0;
  uint32_t size = 0;
  const std::string native = std::string("root:") + s.config_path;
  mmHandle h = QBLoadFile(native.c_str(), cCONFIG_CATEGORY, 1, &size);
  if (h == mmHNULL) return 0;
  const std::vector<TagFileItem> lines = TagFileItems(static_cast<const char*>(mmLock(h)), size);
  mmUnlock(h);
  mmFree(h);
  const char* slash = std::strrchr(s.config_path, '/');
  const char* file = slash != nullptr ? slash + 1 : s.config_path;
  int logged = 0;
  for (const TagFileItem& item : lines) {
    if (!Known(Normal(item.tag), tasks, items)) {
      IPC_LogMsg(1, "%s line %u: unknown item %s\n", file, item.line, item.tag.c_str());
      ++logged;
    }
    const std::string& v = item.value;
    const bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
    if (!quoted && (v.find(" #") != std::string::npos || v.find("\t#") != std::string::npos)) {
      IPC_LogMsg(1, "%s line %u: the value of %s holds \"#\", which is not a comment here (comments are /* */)\n",
                 file, item.line, item.tag.c_str());
      ++logged;
    }
  }
  return logged;
}
