// The net graphics: asks the server for the file of a graphic reference found in a record
// (286) and answers a remote file on it with the graphic's file type.
#include <cstring>

#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nqbfile.h"
#include "kuvclient/net/nutils.h"
#include "kuvclient/net/svaccess.h"

namespace {

constexpr int cGRAF_CATEGORY = 1;
// Fetch and Answer both compare the VERSION against this value, so a request asks for FILEEXTTYPE
// exactly when the answer is unpacked for it; VERSION 10 onward asks for it, VERSION 9 does not.
constexpr int32_t cEXTTYPE_FROM = 10;  // servers above VERSION 9 give FILEEXTTYPE

// Fetch builds a graphics request. Answer is its callback: it fills tag_, textFlag_ and extType_
// and moves state_. Fetch then turns the tag into a remote file.
class NetGraf final : public Graf {
 public:
  explicit NetGraf(NetDatabaseData* db)
      : database_(db->self), saHandle_(db->sa), connection_(db->connection), dbHandle_(db->dbHandle),
        version_(db->version) {}

  // Activate only counts; there is no first-activation work and no paired resource.
  uint32_t Activate() override {
    ActivateCount++;
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    CoreDeActivateLastText(this, "gp->ActivateCount > 0");
    return ActivateCount;
  }
  // Destroy is refused while any activation is outstanding.
  void Destroy() override {
    if (ActivateCount != 0) {
      CoreAssertText(false, "gp->ActivateCount == 0");
      return;
    }
    CoreObjectEnd(this);
  }

  bool Fetch(const char*, const char* reference, GrafFile* out) override {
    if (ActivateCount == 0) {
      CoreAssertText(false, "gp->ActivateCount > 0");
      return false;
    }
    // The output is cleared before any early return, so every false result leaves the caller a
    // type of 0 and mmHNULL.
    if (out != nullptr) *out = GrafFile{0, mmHNULL};
    if (reference == nullptr || saHandle_ == mmHNULL) return false;
    // These fields are reset because Answer leaves them untouched when no record comes. Stale
    // values from an earlier Fetch would otherwise pass the checks below.
    state_ = SV_WAITING;
    tag_[0] = 0;
    textFlag_ = 0;
    extType_ = 0;
    ServerAccess* sa = ServerAccessLock(saHandle_);
    {
      // The busy notice is scoped so that it ends before the server access is unlocked.
      NetBusy busy(BUSY_DATABASE, sa, connection_);
      CstsRequest r(CSTS_REQ_GRAPHICS);
      r.Number(kwDBHANDLE, static_cast<int32_t>(dbHandle_));
      r.Text(kwGRAPHICREF, reference);
      r.Want({kwGRAFTAG, kwFILETYPE});
      if (version_ >= cEXTTYPE_FROM) r.Want(kwFILEEXTTYPE);
      r.SendAndWait(sa, connection_, 0, this, Answer, &state_);
    }
    ServerAccessUnlock(sa);
    if (state_ != SV_DONE || tag_[0] == 0) return false;
    // A tag that a remote file cannot name is no usable answer.
    const size_t room = std::strchr(tag_, ':') != nullptr ? cNETFILE_TAGSIZE : cNETFILE_TAGSIZE - 8;
    if (std::strlen(tag_) >= room) return false;
    const mmHandle file = NetQBFileCreate(database_, tag_);
    if (file == mmHNULL) return false;
    // With no output the call only tests that the file can be made, so the remote file is
    // destroyed and freed at once.
    if (out == nullptr) {
      static_cast<QBFile*>(mmGetPtr(file))->Destroy();
      mmFree(file);
    } else {
      // A positive extended type wins. Otherwise the type is 1 for a 'T' answer and 0 for any
      // other. For example, 'T' gives 1, while type 'G' with ext 5 gives 5.
      out->Type = extType_ > 0 ? extType_ : textFlag_;
      out->File = file;
    }
    return true;
  }

 private:
  static bool Answer(void* user, const CstsMsgHeader* h) {
    auto* g = static_cast<NetGraf*>(user);
    if (h == nullptr) return CstsNoAnswer(&g->state_);
    // Messages that are not responses are passed over, and the wait goes on.
    if (!(h->msgtype & CSTS_RESP_BIT)) return true;
    g->state_ = SV_FAILED;  // answered; usable only with its record
    char type[2] = {};
    int32_t ext = 0;
    RESP_ITEM items[] = {{g->tag_, RespText(sizeof g->tag_), 0, 0},
                         {type, RespText(sizeof type), 0, 0},
                         {&ext, RESP_LONG, 0, 0},
                         {nullptr, RESP_END, 0, 0}};
    // For older servers the third item becomes the end, so FILEEXTTYPE is never unpacked and ext
    // stays 0.
    if (g->version_ < cEXTTYPE_FROM) items[2] = {nullptr, RESP_END, 0, 0};
    bool found = false;
    // An error while finding or unpacking is cleared and the tag is emptied, so Fetch returns
    // false. state_ stays SV_FAILED.
    if (ErrorTrapFollowed([&] {
          found = FindRespRec(0) == RECORD_FOUND;
          if (found) UnpackRespRec(items);
        })) {
      ClearError();
      g->tag_[0] = 0;
      return true;
    }
    if (!found) return true;  // an answer without its record
    if (type[0] == 'T') {
      g->textFlag_ = 1;
      g->extType_ = 0;
    } else {
      g->textFlag_ = 0;
      g->extType_ = ext;
    }
    g->state_ = SV_DONE;
    return true;
  }

  mmHandle database_;
  mmHandle saHandle_;
  int connection_;
  uint32_t dbHandle_;
  int32_t version_;
  int state_ = SV_DONE;
  char tag_[128] = {};
  int32_t textFlag_ = 0;
  int32_t extType_ = 0;
};

}  // namespace

mmHandle NetGrafCreate(NetDatabaseData* db) {
  // The net graphics object is made only when database information exists and its numeric value
  // "!13" is 1. In every other case the switched-off graphics are used.
  if (db->di == nullptr || ConfigGetNumericValue(db->di, "!13", 0) != 1) return NetOffGrafCreate();
  return CoreObjectCreate<NetGraf>(cGRAF_CATEGORY, db);
}
