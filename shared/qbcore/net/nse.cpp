// The net search engine (request 272). Until it is built, a net database carries a search
// engine that finds nothing: Search fails without sending anything.
#include "core/mmflat/errtrap.h"
#include "core/mmflat/object.h"
#include "shared/qbcore/net/ndb.h"

namespace {

class PendingSE final : public SE {
 public:
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return CoreDeActivateLast(this), ActivateCount; }
  void Destroy() override { CoreObjectEnd(this); }
  bool Search(SearchCounts* counts, uint8_t, int32_t) override {
    if (counts) *counts = SearchCounts{};
    return false;
  }
};

}  // namespace

mmHandle NetSECreate(NetDatabaseData*) { return CoreObjectCreate<PendingSE>(cNETDB_CATEGORY); }
