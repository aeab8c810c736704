// Progress objects and the memory bank.
#include "lib/util/callback.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/util/objlock.h"
#include "lib/util/qbfileio.h"

namespace {

// ---- single reporter and mapper ----------------------------------------------------------------

struct ReporterData {
  // The client function and its data, both passed back to the client on every report.
  CallBackProc function;
  void* data;
  // The number of open check-ins: at most 1 for a single reporter, nested for the mapper.
  uint32_t chkInCount;
  // The last reported percentage and count, reset to 0 on every check-in and check-out.
  int32_t last[2];
};

// Shared by CallBackSR (`nested` false) and MapCallBack (`nested` true).
class Reporter final : public CallBack {
 public:
  // The ReporterData block lives in PrivateHandle; nested selects the mapper's rules.
  Reporter(mmHandle data, bool nested) : nested_(nested) { PrivateHandle = data; }

  uint32_t Activate() override { return PrivateLockActivate(this); }
  uint32_t DeActivate() override { return PrivateLockDeActivate(this, "cb->ActivateCount"); }
  void Destroy() override {
    // While still active, the object is left intact.
    if (!PrivateLockInactive(this, "cb->ActivateCount == 0")) return;
    mmFree(PrivateHandle);
    PrivateHandle = mmHNULL;
    CoreObjectEnd(this);
  }
  void SetCallBack(CallBackProc function, void* data) override {
    // The function can be changed only while the object is active and nobody is checked in, so a
    // running operation never switches clients.
    if (ActivateCount == 0) {
      CoreAssertText(false, "cb->ActivateCount");
      return;
    }
    ReporterData* d = Data();
    if (d->chkInCount != 0) {
      CoreAssertText(false, "cbData->chkInCount == 0");
      return;
    }
    d->function = function;
    d->data = data;
  }
  int32_t CheckIn(int32_t) override {
    ReporterData* d = Data();
    if (nested_) {
      // The mapper's check-ins nest, up to UINT32_MAX.
      if (d->chkInCount == UINT32_MAX) {
        CoreAssertText(false, "cbData->chkInCount != HIGHVAL(cbData->chkInCount)");
        return 0;
      }
      d->chkInCount++;
    } else {
      // A single reporter refuses a second check-in.
      if (d->chkInCount != 0) {
        CoreAssertText(false, "cbData->chkInCount == 0");
        return 0;
      }
      d->chkInCount = 1;
    }
    d->last[0] = d->last[1] = 0;
    // The answer is clamped to INT32_MAX so it stays a positive int32_t.
    return static_cast<int32_t>(std::min<uint32_t>(d->chkInCount, INT32_MAX));
  }
  void CheckOut(int32_t) override {
    ReporterData* d = Data();
    if (d->chkInCount == 0) {
      CoreAssertText(false, "cbData->chkInCount");
      return;
    }
    d->chkInCount--;
    d->last[0] = d->last[1] = 0;
  }
  int32_t Report(int32_t, const int32_t* values) override {
    ReporterData* d = Data();
    // Reports are passed on only with exactly one check-in, so a mapper nested two deep asserts
    // and answers 0.
    if (d->chkInCount != 1) {
      CoreAssertText(false, "cbData->chkInCount == 1");
      return 0;
    }
    d->last[0] = values != nullptr ? values[0] : 0;
    // The mapper keeps only the percentage; its count always goes out as 0.
    d->last[1] = values != nullptr && !nested_ ? values[1] : 0;
    int32_t shown[2] = {d->last[0], d->last[1]};
    // The client gets a copy of the values, and its answer (0 without a function) becomes Report's
    // answer.
    return d->function != nullptr ? d->function(shown, d->data) : 0;
  }

 private:
  ReporterData* Data() { return static_cast<ReporterData*>(mmGetPtr(PrivateHandle)); }
  bool nested_;
};

mmHandle ReporterCreate(CallBackProc function, void* data, bool nested) {
  // The zeroed block starts with no check-ins and no last values.
  mmHandle h = mmAlloc(sizeof(ReporterData), mmBLOCK | mmZERO, cCALLBACK_CATEGORY, 0);
  auto* d = static_cast<ReporterData*>(mmGetPtr(h));
  d->function = function;
  d->data = data;
  return CoreObjectCreate<Reporter>(cCALLBACK_CATEGORY, h, nested);
}

// ---- several tenants ----------------------------------------------------------------

struct Tenant {
  int32_t id;
  int32_t kind;  // 0: its percentage is averaged; others bound the figure from above
  // The tenant's last reported percentage and count, both 0 until it reports.
  int32_t percent;
  int32_t count;
};

// The tenant array lives in the table block. tenants points into it and is fetched again after
// every resize. Ids come from lastId, counting up from 1 across all check-ins.
struct TenantData {
  CallBackProc function;
  uint32_t tenant_count;
  mmHandle table;
  Tenant* tenants;
  int32_t lastId;
  void* data;
};

class Tenants final : public CallBack {
 public:
  explicit Tenants(mmHandle data) { PrivateHandle = data; }

  uint32_t Activate() override { return PrivateLockActivate(this); }
  uint32_t DeActivate() override { return PrivateLockDeActivate(this, "cb->ActivateCount"); }
  // Destroy and SetCallBack here make no activity or check-in checks, unlike the single
  // reporter's.
  void Destroy() override {
    TenantData* d = Data();
    mmFree(d->table);
    mmFree(PrivateHandle);
    PrivateHandle = mmHNULL;
    CoreObjectEnd(this);
  }
  void SetCallBack(CallBackProc function, void* data) override {
    TenantData* d = Data();
    d->function = function;
    d->data = data;
  }
  int32_t CheckIn(int32_t kind) override {
    TenantData* d = Data();
    // The table grows by one Tenant per check-in: allocated on the first, resized after that, with
    // the pointer refreshed in case the block moved.
    uint32_t size = (d->tenant_count + 1) * static_cast<uint32_t>(sizeof(Tenant));
    d->table = d->table == mmHNULL ? mmAlloc(size, mmBLOCK | mmZERO, cCALLBACK_CATEGORY, 0) : mmSetSize(d->table, size);
    d->tenants = static_cast<Tenant*>(mmGetPtr(d->table));
    d->tenants[d->tenant_count++] = Tenant{++d->lastId, kind, 0, 0};
    return d->lastId;
  }
  void CheckOut(int32_t id) override {
    TenantData* d = Data();
    uint32_t i = Find(d, id);
    // An unknown id has already asserted in Find and changes nothing.
    if (i == d->tenant_count) return;
    std::memmove(d->tenants + i, d->tenants + i + 1, (d->tenant_count - i - 1) * sizeof(Tenant));
    // When the last tenant leaves, the table is freed, and the next check-in allocates a new one.
    if (--d->tenant_count == 0) {
      mmFree(d->table);
      d->table = mmHNULL;
      d->tenants = nullptr;
    }
  }
  int32_t Report(int32_t id, const int32_t* values) override {
    TenantData* d = Data();
    uint32_t i = Find(d, id);
    if (i == d->tenant_count) return 0;
    d->tenants[i].percent = values != nullptr ? values[0] : 0;
    d->tenants[i].count = values != nullptr ? values[1] : 0;
    // 64-bit sums keep many tenants from overflowing. Example: kind-0 tenants at 40 and 60 and a
    // kind-2 tenant at 30 give an average of 50, lowered to 30.
    int64_t averaged = 0, counted = 0, least = INT32_MAX, sum = 0;
    for (uint32_t k = 0; k < d->tenant_count; k++) {
      const Tenant& t = d->tenants[k];
      if (t.kind == 0) {
        averaged += t.percent;
        counted++;
      } else {
        least = std::min<int64_t>(least, t.percent);
      }
      sum += t.count;
    }
    // With no kind-0 tenant, the percentage starts at 100 and only the other kinds can lower it.
    int64_t percent = counted != 0 ? averaged / counted : 100;
    percent = std::min(percent, least);
    int32_t combined[2] = {static_cast<int32_t>(percent),
                           static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX))};
    return d->function != nullptr ? d->function(combined, d->data) : 0;
  }

 private:
  TenantData* Data() { return static_cast<TenantData*>(mmGetPtr(PrivateHandle)); }
  // The tenant's index; tenant_count (after an assertion) when none has the id.
  static uint32_t Find(TenantData* d, int32_t id) {
    uint32_t i = 0;
    while (i < d->tenant_count && d->tenants[i].id != id) i++;
    CoreAssertText(i != d->tenant_count, "i != cbdata->tenant_count");
    return i;
  }
};

// ---- memory bank ----------------------------------------------------------------

constexpr uint32_t cPIECE_MAX = 614400;
// A reclaimable budget below this is doubled before being capped.
constexpr uint32_t cSMALL_BUDGET = 1024000;
// The amount by which the reclaim attempt shrinks after each refusal.
constexpr uint32_t cRECLAIM_STEP = 16384;
// Division fails when the beggers want more than this in total but less than this can be had.
constexpr uint32_t cLEAST_USEFUL = 131072;
// Handing out leftovers stops once the grants come within this many bytes of what was reclaimed.
constexpr uint32_t cLEFT_OVER = 10240;
// The smallest grant given.
constexpr uint32_t cLEAST_GRANT = 512;

// A begger's wanted bytes, the granted bytes, and a block of the granted size reserved until
// MemoryBankReceive frees it for the begger.
struct Begger {
  int32_t id;
  uint32_t wanted;
  uint32_t granted;
  mmHandle reservation;
};

struct Bank {
  uint32_t ActivateCount;
  mmHandle table;
  Begger* beggers;
  uint32_t begger_count;
  int32_t lastId;
  // Cleared by every beg, so the next receive divides again with the new begger counted.
  bool divided;
};

Bank* BankOf(mmHandle bank) { return static_cast<Bank*>(mmGetPtr(bank)); }

// The want split into equal pieces no larger than `piece`; 512 when that comes to 0.
uint32_t Pieces(uint32_t want, uint32_t piece) {
  if (want == 0 || piece == 0) return cLEAST_GRANT;
  // Example: 1,000,000 wanted in pieces of at most 614,400 gives (999,999 / 614,400) + 1 = 2
  // pieces of 500,000.
  uint32_t g = want / ((want - 1) / piece + 1);
  return g != 0 ? g : cLEAST_GRANT;
}

void FreeReservations(Bank* b) {
  for (uint32_t i = 0; i < b->begger_count; i++) {
    mmFree(b->beggers[i].reservation);
    b->beggers[i].reservation = mmHNULL;
  }
}

void Divide(Bank* b) {
  // Earlier reservations are freed first so their memory can be reclaimed again. divided is set
  // before any failure, so a failed division is not retried until the next beg.
  FreeReservations(b);
  b->divided = true;
  Begger* g = b->beggers;
  const uint32_t n = b->begger_count;
  for (uint32_t i = 0; i < n; i++) g[i].granted = 0;
  if (n == 0) return;

  // The budget is taken from mmNBytes(0x307), doubled when below cSMALL_BUDGET, and capped at a
  // third of mmNBytes(0x70F).
  uint64_t budget = mmNBytes(0x307);
  if (budget < cSMALL_BUDGET) budget *= 2;
  budget = std::min<uint64_t>(budget, mmNBytes(0x70F) / 3);
  // Before the file layer has a stream buffer there is no stream size to hold to.
  const uint32_t stream = QBFileGetStreamSize() != 0 ? QBFileGetStreamSize() : cPIECE_MAX;

  uint64_t total = 0, sum = 0;
  uint32_t largest = 0, smallest = 0;
  // total sums the full wants, while sum caps each want at cPIECE_MAX. largest and smallest keep
  // the first index on ties.
  for (uint32_t i = 0; i < n; i++) {
    total += g[i].wanted;
    sum += std::min(g[i].wanted, cPIECE_MAX);
    if (g[i].wanted > g[largest].wanted) largest = i;
    if (g[i].wanted < g[smallest].wanted) smallest = i;
  }
  const uint32_t top = g[largest].wanted;
  // The largest begger is counted at the stream size instead. Example: wants of 2,000,000 and
  // 100,000 with a 65,536 stream give 614,400 + 100,000 − 614,400 + 65,536 = 165,536.
  if (top > cPIECE_MAX || top > stream) sum = sum - std::min(top, cPIECE_MAX) + stream;

  uint64_t have = std::min(sum, budget);
  // Asks the memory manager for `have` bytes, then 16,384 fewer after each refusal. If none
  // succeeds, `have` ends at 16,384 or less.
  while (have > cRECLAIM_STEP) {
    if (mmReclaimMem(static_cast<uint32_t>(have), 15)) break;
    have -= cRECLAIM_STEP;
  }
  if (sum > cLEAST_USEFUL && have < cLEAST_USEFUL) {
    // On failure every grant stays 0, so each receive answers 0 until a new beg.
    SetError(cMEMBANK_NO_MEMORY);
    return;
  }

  // The largest begger gets its want, capped at the stream size.
  g[largest].granted = std::min(top, stream);
  if (n > 1) {
    // Each other begger gets a share in proportion to its want; with room to spare
    // (ratio 0) every share is a whole piece.
    const int64_t room = std::max<int64_t>(static_cast<int64_t>(have) - g[largest].granted, 1);
    // Example: others wanting 300,000 against 200,000 of room give a ratio of 150. A begger
    // wanting 120,000 gets a share of 80,000, which Pieces turns into 120,000 / 2 = 60,000.
    const uint64_t ratio = ((total - top) * 100) / static_cast<uint64_t>(room);
    for (uint32_t i = 0; i < n; i++) {
      if (i == largest) continue;
      uint64_t share = ratio != 0 ? static_cast<uint64_t>(g[i].wanted) * 100 / ratio : cPIECE_MAX;
      if (share == 0) share = cLEAST_GRANT;
      share = std::min<uint64_t>(share, cPIECE_MAX);
      g[i].granted = Pieces(g[i].wanted, static_cast<uint32_t>(share));
    }
    // What is left goes to one short begger at a time, each considered once: the
    // smallest first, then the one wanting least.
    std::vector<bool> seen(n, false);
    seen[largest] = true;
    // A value of n means "pick the short, unseen begger wanting least".
    uint32_t next = smallest != largest ? smallest : n;
    for (;;) {
      uint64_t granted = 0;
      for (uint32_t i = 0; i < n; i++) granted += g[i].granted;
      // The break guarantees have − granted below is positive.
      if (granted + cLEFT_OVER >= have) break;
      if (next == n) {
        for (uint32_t i = 0; i < n; i++)
          if (!seen[i] && g[i].granted < g[i].wanted && (next == n || g[i].wanted < g[next].wanted)) next = i;
        if (next == n) break;
      }
      seen[next] = true;
      Begger& x = g[next];
      if (x.granted < x.wanted) {
        uint64_t more = std::min<uint64_t>(x.wanted - x.granted, have - granted);
        // The extra is bounded by the begger's shortfall and by what remains, then rounded through
        // Pieces into equal pieces of the want.
        x.granted = Pieces(x.wanted, static_cast<uint32_t>(x.granted + more));
      }
      next = n;
    }
  }
  for (uint32_t i = 0; i < n; i++)
    if (g[i].granted != 0) g[i].reservation = mmTAlloc(g[i].granted, mmBLOCK, cCALLBACK_CATEGORY, 0);
}

}  // namespace

mmHandle CallBackSRCreate(CallBackProc function, void* data) { return ReporterCreate(function, data, false); }
mmHandle CallBackMapperCreate(CallBackProc function, void* data) { return ReporterCreate(function, data, true); }

mmHandle CallBackSECreate(CallBackProc function, void* data) {
  mmHandle h = mmAlloc(sizeof(TenantData), mmBLOCK | mmZERO, cCALLBACK_CATEGORY, 0);
  auto* d = static_cast<TenantData*>(mmGetPtr(h));
  d->function = function;
  d->data = data;
  return CoreObjectCreate<Tenants>(cCALLBACK_CATEGORY, h);
}

// The zeroed bank has no beggers, no table and no division.
mmHandle MemoryBankCreate(void) { return mmAlloc(sizeof(Bank), mmBLOCK | mmZERO, cCALLBACK_CATEGORY, 0); }

uint32_t MemoryBankActivate(mmHandle bank) { return ++BankOf(bank)->ActivateCount; }

uint32_t MemoryBankDeActivate(mmHandle bank) {
  Bank* b = BankOf(bank);
  CoreDeActivateLast(b);
  return b->ActivateCount;
}

void MemoryBankDestroy(mmHandle bank) {
  Bank* b = BankOf(bank);
  FreeReservations(b);
  mmFree(b->table);
  *b = Bank{};
}

int32_t MemoryBankBeg(mmHandle bank, uint32_t bytes) {
  Bank* b = BankOf(bank);
  uint32_t size = (b->begger_count + 1) * static_cast<uint32_t>(sizeof(Begger));
  b->table = b->table == mmHNULL ? mmAlloc(size, mmBLOCK | mmZERO, cCALLBACK_CATEGORY, 0) : mmSetSize(b->table, size);
  b->beggers = static_cast<Begger*>(mmGetPtr(b->table));
  // A new begger starts with no grant and no reservation; the table grows by one entry as in
  // Tenants::CheckIn.
  b->beggers[b->begger_count++] = Begger{++b->lastId, bytes, 0, mmHNULL};
  b->divided = false;
  return b->lastId;
}

uint32_t MemoryBankReceive(mmHandle bank, int32_t id) {
  Bank* b = BankOf(bank);
  uint32_t i = 0;
  while (i < b->begger_count && b->beggers[i].id != id) i++;
  // An unknown id asserts and is granted nothing.
  if (i == b->begger_count) {
    CoreAssertText(false, "i != bank->begger_count");
    return 0;
  }
  if (!b->divided) Divide(b);
  Begger& x = b->beggers[i];
  // Freeing the reservation hands its memory to the begger. A second receive for the same id
  // answers the same grant with nothing left reserved.
  mmFree(x.reservation);
  x.reservation = mmHNULL;
  return x.granted;
}
