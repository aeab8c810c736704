// The lists of known configuration items stay in step with their readers: every name the
// core or the gateway passes to a reader of kuvsrvr.cfg is listed (else the main task would
// call it unknown), and every listed name is still read somewhere (else a misspelt or
// retired item would pass unnoticed).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "gateway/conn/gwshared.h"
#include "lib/ipc/ipc.h"
#include "tests/support/process.h"

namespace kuvztest {
namespace {

// The sources of the programs that read kuvsrvr.cfg, without the lists themselves.
std::map<std::string, std::string> ReaderSources() {
  std::map<std::string, std::string> out;
  for (const char* folder : {"lib", "kuvclient", "gateway"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(SourceDir() + "/" + folder)) {
      const std::string path = e.path().string();
      const std::string ext = e.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      if (path.ends_with("/ipcitems.cpp") || path.ends_with("/gwitems.cpp")) continue;
      out[path] = ReadFile(path);
    }
  }
  return out;
}

TEST(ConfigurationItems, ListedItemsAreTheItemsTheReadersAsk) {
  std::set<std::string> listed;
  for (const char* const* list : {cIPC_CORE_ITEMS, cGATEWAY_ITEMS}) {
    for (const char* const* n = list; *n != nullptr; ++n) listed.insert(*n);
  }
  const std::map<std::string, std::string> sources = ReaderSources();
  ASSERT_FALSE(sources.empty());

  // Each name given as text to a reader of the task's configuration.
  const std::regex reader(
      R"re(\b(?:IPC_GetConfItem|IPC_NeedConfItem|IPC_GetConfNumber|IPC_GetTaskConfItem\([^,()]*,|IPC_NewProcess|NativeConfigItem|qbfopen)\(?\s*"([^"]+)")re");
  size_t found = 0;
  for (const auto& [path, text] : sources) {
    for (std::sregex_iterator i(text.begin(), text.end(), reader), end; i != end; ++i) {
      ++found;
      std::string name = (*i)[1];
      // A numbered item ("server_addr1") is listed as "server_addr#".
      if (!listed.count(name)) {
        const size_t digits = name.find_last_not_of("0123456789");
        if (digits + 1 < name.size()) name = name.substr(0, digits + 1) + "#";
      }
      EXPECT_TRUE(listed.count(name)) << path << " reads \"" << (*i)[1] << "\", which no list of known items has";
    }
  }
  EXPECT_GT(found, 20u);

  // Each listed name appears as text in some reader's source.
  for (const std::string& name : listed) {
    const std::string quoted = "\"" + (name.back() == '#' ? name.substr(0, name.size() - 1) : name + "\"");
    bool read = false;
    for (const auto& [path, text] : sources) read = read || text.find(quoted) != std::string::npos;
    EXPECT_TRUE(read) << "no source reads the listed item " << name;
  }
}

}  // namespace
}  // namespace kuvztest
