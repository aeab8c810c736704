// The net record extractor (requests 276, 277, 278, 287). Until it is built, a net database
// carries an extractor with no records.
#include "core/mmflat/object.h"
#include "shared/qbcore/net/ndb.h"
#include "shared/qbcore/net/nutils.h"

namespace {

class PendingRE final : public RE {
 public:
  PendingRE() { Reader = NetNullReader(); }
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return CoreDeActivateLast(this), ActivateCount; }
  void Destroy() override { CoreObjectEnd(this); }
  int32_t RecordCount() override { return 0; }
};

}  // namespace

mmHandle NetRECreate(NetDatabaseData*) { return CoreObjectCreate<PendingRE>(cNETDB_CATEGORY); }
