// The net database list: the database-information Configs that the server access reads
// from each server, and the net databases opened from them.
#include <cstring>

#include "lib/base/object.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/svaccess.h"

namespace {

bool gRefresh = true;  // the refresh switch

struct Entry {
  mmHandle sa;
  ServerAccess* address;  // while active
  int32_t count;          // databases it holds since the last refresh
};

// Two entries: a second kind of server access that is never made (always empty), and the
// network server access as it was when the list was made.
struct ListData {
  // Entry 0's server access is never set: the block is allocated zeroed, so Activate never locks
  // it, Held answers 0 for it and every list-wide index falls through to entry 1.
  Entry entries[2];
};

class NetDBList final : public DBList {
 public:
  explicit NetDBList(mmHandle data) { PrivateHandle = data; }

  uint32_t Activate() override {
    // Only the first activation locks the private block and each server access that is set; later
    // calls only raise ActivateCount.
    if (CoreActivateFirst(this)) {
      ListData* d = static_cast<ListData*>(mmLock(PrivateHandle));
      Private = d;
      for (Entry& e : d->entries)
        if (e.sa != mmHNULL) e.address = ServerAccessLock(e.sa);
    }
    return ActivateCount;
  }

  uint32_t DeActivate() override {
    if (ActivateCount == 0) {
      CoreAssertText(false, "dbl->ActivateCount > 0");
      return 0;
    }
    // Only the last deactivation unlocks the server accesses that Activate locked, then the block,
    // and clears the addresses so Held answers 0 afterwards.
    if (--ActivateCount == 0) {
      for (Entry& e : Data()->entries)
        if (e.address != nullptr) {
          ServerAccessUnlock(e.address);
          e.address = nullptr;
        }
      mmUnlock(PrivateHandle);
      Private = nullptr;
    }
    return ActivateCount;
  }

  void Destroy() override {
    // An active list is not freed, so the block and the server accesses it holds locked are never
    // released under a user.
    if (ActivateCount != 0) {
      CoreAssertText(false, "dbl->ActivateCount == 0");
      return;
    }
    mmFree(PrivateHandle);
    PrivateHandle = mmHNULL;
    CoreObjectEnd(this);
  }

  void AddList(mmHandle) override { CoreNotOffered(); }

  uint32_t Count() override {
    if (!Active()) return 0;
    uint32_t n = 0;
    for (const Entry& e : Data()->entries) n += Held(e);
    return n;
  }

  mmHandle GetConfig(uint32_t index) override {
    // EntryOf turns the list-wide index into the entry's own; with entry 0 holding 0 and entry 1
    // holding 5, index 3 becomes entry 1's index 3.
    Entry* e = EntryOf(&index);
    return e != nullptr ? ConfigOf(*e, index) : mmHNULL;
  }

  mmHandle Open(uint32_t index, int32_t) override {
    Entry* e = EntryOf(&index);
    const mmHandle info = e != nullptr ? ConfigOf(*e, index) : mmHNULL;
    if (info == mmHNULL) {
      CoreAssertText(false, "diHandle");
      return mmHNULL;
    }
    // An entry that is not a database (a server's own entry) opens nothing and takes no
    // connection.
    Config* cfg = static_cast<Config*>(mmLock(info));
    ConfigActivate(cfg);
    const bool database = ConfigGetNumericValue(cfg, "L32", 1) != 0;
    ConfigDeActivate(cfg);
    mmUnlock(info);
    if (!database) return mmHNULL;
    const int connection = e->address->ConnectDatabase(static_cast<int>(index));
    // A zero connection means none was taken, so there is nothing to release.
    if (connection == 0) return mmHNULL;
    // The Config stays active for NetDatabaseCreate, which reads the database information from it.
    cfg = static_cast<Config*>(mmLock(info));
    ConfigActivate(cfg);
    const mmHandle db = NetDatabaseCreate(e->address, connection, info);  // releases the connection on failure
    ConfigDeActivate(cfg);
    mmUnlock(info);
    return db;
  }

  int32_t Find(int32_t, int32_t) override {
    (void)Active();
    return cNOT_FOUND;
  }

  int32_t FindByID(const char* id) override {
    if (!Active() || id == nullptr) return cNOT_FOUND;
    int32_t before = 0;
    for (const Entry& e : Data()->entries) {
      const uint32_t n = Held(e);
      for (uint32_t i = 0; i < n; ++i) {
        const mmHandle h = ConfigOf(e, i);
        if (h == mmHNULL) continue;
        Config* cfg = static_cast<Config*>(mmLock(h));
        ConfigActivate(cfg);
        const char* l01 = ConfigGetItem(cfg, "L01");
        const bool same = l01 != nullptr && std::strcmp(l01, id) == 0;
        ConfigDeActivate(cfg);
        mmUnlock(h);
        // The answer is list-wide: before counts the databases held by the entries already passed.
        if (same) return before + static_cast<int32_t>(i);
      }
      before += static_cast<int32_t>(n);
    }
    return cNOT_FOUND;
  }

  bool Refresh() override {
    // The guard is shared with the databases' CheckConnection, so a refresh is skipped while
    // either runs, and it is cleared on every path out below.
    if (!Active() || !gRefresh || NetConnectionCheckRunning()) return false;
    NetSetConnectionCheckRunning(true);
    for (Entry& e : Data()->entries) {
      if (e.address == nullptr) continue;
      // The count is zeroed first so that, while RefreshDBLists runs, the entry holds no
      // databases.
      e.count = 0;
      int count = 0;
      const int result = e.address->RefreshDBLists(0, &count);
      e.count = count;
      // A result above 1 leaves the remaining entries with their old counts; the list still
      // answers true.
      if (result > 1) break;  // the user stopped
    }
    NetSetConnectionCheckRunning(false);
    return true;
  }

 private:
  bool Active() {
    if (ActivateCount > 0) return true;
    CoreAssertText(false, "dbl->ActivateCount > 0");
    return false;
  }

  ListData* Data() const { return static_cast<ListData*>(mmGetPtr(PrivateHandle)); }

  // The databases an entry holds: its count, within what its server access still has.
  static uint32_t Held(const Entry& e) {
    // Held caps the count at what the server access has: count 7 with nDBConfigs 5 gives 5, so
    // ConfigOf never reads past dbConfigs.
    if (e.address == nullptr || e.count <= 0) return 0;
    const int32_t have = e.address->nDBConfigs;
    return static_cast<uint32_t>(e.count < have ? e.count : have);
  }

  static mmHandle ConfigOf(const Entry& e, uint32_t index) {
    if (index >= Held(e) || e.address->dbConfigs == mmHNULL) return mmHNULL;
    // The handle array is locked only long enough to read one handle; the Config it names is not
    // locked here.
    const mmHandle* list = static_cast<const mmHandle*>(mmLock(e.address->dbConfigs));
    const mmHandle h = list[index];
    mmUnlock(e.address->dbConfigs);
    return h;
  }

  // The entry that holds database `*index`, the index made its own.
  Entry* EntryOf(uint32_t* index) {
    if (!Active()) return nullptr;
    for (Entry& e : Data()->entries) {
      const uint32_t n = Held(e);
      // Each entry's held count is taken off the index until it falls inside one entry; past the
      // last, null.
      if (*index < n) return &e;
      *index -= n;
    }
    return nullptr;
  }
};

}  // namespace

mmHandle NetDBListCreate(mmHandle clientConfig) {
  const mmHandle data = mmAlloc(sizeof(ListData), mmBLOCK | mmZERO, cNETDB_CATEGORY, 0);
  auto* d = static_cast<ListData*>(mmLock(data));
  // Entry 1 takes gNetSA as it is now, even when null, in which case the list stays empty.
  d->entries[1].sa = gNetSA;
  if (gNetSA != mmHNULL && clientConfig != mmHNULL) {
    ServerAccess* sa = ServerAccessLock(gNetSA);
    Config* from = static_cast<Config*>(mmLock(clientConfig));
    ConfigActivate(from);
    // The client items are copied only when the server access's Config is addressable; otherwise
    // they are dropped.
    if (sa->configAddr != nullptr) {
      const char* value;
      uint32_t length;
      for (const char* tag = ConfigFirstItem(from, &value, &length); tag; tag = ConfigNextItem(from, &value, &length))
        ConfigStoreItem(sa->configAddr, tag, value, length);
    }
    ConfigDeActivate(from);
    mmUnlock(clientConfig);
    ServerAccessUnlock(sa);
  }
  mmUnlock(data);
  // Each new list turns the process-wide switch on again, undoing an earlier
  // NetDBListSetRefresh(false).
  gRefresh = true;
  return CoreObjectCreate<NetDBList>(cNETDB_CATEGORY, data);
}

bool NetDBListSetRefresh(bool on) {
  const bool previous = gRefresh;
  gRefresh = on;
  return previous;
}
