// Fakes for the record mapper tests: a record extractor over named parts, a member database
// with its information, field table and server files, a group that holds members, and the
// mapping files written from tag-file text.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/db/fieldtab.h"
#include "lib/db/vdb.h"
#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "lib/util/config.h"
#include "lib/util/qbfileio.h"
#include "lib/util/tconfig.h"

namespace kuvztest {

struct Part {
  std::string name;
  std::string text;
  uint32_t flags = cFIELD_DISPLAY;
};

// The current record is a list of parts; the Ranger reads the part GotoRecord chose.
class PartsRE : public RE {
 public:
  std::vector<Part> parts;
  int32_t current = -1;
  int activations = 0;  // first activations
  FieldInfo info{};

  PartsRE() { Reader = &reader_; }
  uint32_t Activate() override {
    if (ActivateCount++ == 0) activations++;
    return ActivateCount;
  }
  uint32_t DeActivate() override { return ActivateCount > 0 ? --ActivateCount : 0; }
  void SetMarkup(uint32_t flags) override { Markup = flags; }
  uint32_t GetMarkup() override { return Markup; }
  int32_t RecordCount() override { return static_cast<int32_t>(parts.size()); }
  FieldInfo* GotoRecord(int32_t p) override {
    if (p < 0 || static_cast<size_t>(p) >= parts.size()) return nullptr;
    current = p;
    info = FieldInfo{};
    std::snprintf(info.Name, sizeof info.Name, "%s", parts[p].name.c_str());
    info.Flags = parts[p].flags;
    return &info;
  }

 private:
  class PartReader : public Ranger {
   public:
    explicit PartReader(PartsRE* owner) : owner_(owner) {}
    int32_t ReadText(int32_t from, char* buffer, uint32_t length) override {
      if (owner_->current < 0) return 0;
      const std::string& t = owner_->parts[owner_->current].text;
      if (from < 0 || static_cast<size_t>(from) >= t.size()) return 0;
      uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(t.size() - from));
      std::memcpy(buffer, t.data() + from, n);
      return static_cast<int32_t>(n);
    }

   private:
    PartsRE* owner_;
  } reader_{this};
};

// A server file: whole bytes, or one that does not open, or one whose reads fail past
// `readable` bytes as a server's error answer fails them (the error set, the bytes before it
// delivered).
class FakeFile : public QBFile {
 public:
  FakeFile(std::string bytes, bool opens, std::vector<std::string>* log, size_t readable = std::string::npos)
      : bytes_(std::move(bytes)), opens_(opens), log_(log), readable_(readable) {}
  bool Open() override {
    if (!opens_) return false;
    OpenCount_++;
    return true;
  }
  void Close() override { OpenCount_--; }
  void Destroy() override {
    if (log_) log_->push_back(OpenCount_ == 0 ? "destroyed" : "destroyed while open");
    CoreObjectEnd(this);
  }
  uint32_t Size() override { return static_cast<uint32_t>(bytes_.size()); }
  void SetCacheMode(int mode) override {
    if (log_) log_->push_back("cache mode " + std::to_string(mode));
  }
  uint32_t Read(void* buffer, int32_t offset, uint32_t length, uint32_t) override {
    if (offset < 0 || static_cast<size_t>(offset) >= bytes_.size()) return 0;
    uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(bytes_.size() - offset));
    if (readable_ < static_cast<size_t>(offset) + n) {
      n = readable_ > static_cast<size_t>(offset) ? static_cast<uint32_t>(readable_ - offset) : 0;
      SetError(0xFB28, 5);  // "Server error 5"
    }
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string bytes_;
  bool opens_;
  std::vector<std::string>* log_;
  size_t readable_;
};

class FakeMember : public VDB {
 public:
  explicit FakeMember(const std::map<std::string, std::string>& items) {
    Type = cVDB_REMOTE;
    ConfigPtrCreate(&info_);
    ConfigActivate(&info_);
    for (auto& [t, v] : items) ConfigStoreItem(&info_, t.c_str(), v.c_str(), static_cast<uint32_t>(v.size() + 1));
    DI = &info_;
    ActivateCount = 1;
  }
  ~FakeMember() {
    if (table_ != mmHNULL) {
      static_cast<FieldTable*>(mmGetPtr(table_))->Destroy();
      mmFree(table_);
    }
    ConfigDeActivate(&info_);
    ConfigDestroy(&info_);
  }
  // The server file that OpenFile hands out.
  std::string serverFile;
  bool serverFileOpens = true;
  size_t serverFileReadable = std::string::npos;  // bytes a read delivers before it fails
  std::vector<std::string> log;

  VDB* GetMember(uint32_t index) override { return index == 0 ? this : nullptr; }
  uint32_t Count() override { return 1; }
  QBFile* OpenFile(const char* id, const char* tag) override {
    log.push_back(std::string("open ") + id + " " + tag);
    mmHandle h = CoreObjectCreate<FakeFile>(1, serverFile, serverFileOpens, &log, serverFileReadable);
    return static_cast<QBFile*>(mmGetPtr(h));
  }
  void SetFields(const std::vector<std::string>& names) {
    table_ = GenericFieldTableCreate(nullptr, nullptr);
    auto* t = static_cast<FieldTable*>(mmGetPtr(table_));
    t->Activate();
    int32_t id = 1;
    for (const auto& n : names) {
      FieldInfo f{};
      f.Id = id;
      f.LowNumber = f.HighNumber = static_cast<uint32_t>(id++);
      std::snprintf(f.Name, sizeof f.Name, "%s", n.c_str());
      f.Flags = cFIELD_DISPLAY;
      t->AddField(&f);
    }
    t->DeActivate();
    Fields = t;
  }

 private:
  Config info_;
  mmHandle table_ = mmHNULL;
};

class FakeGroup : public VDB {
 public:
  std::vector<FakeMember*> members;
  PartsRE records;
  FakeGroup() {
    Type = cVDB_GROUP;
    Records = &records;
    ActivateCount = 1;
  }
  VDB* GetMember(uint32_t index) override { return index < members.size() ? members[index] : nullptr; }
  uint32_t Count() override { return static_cast<uint32_t>(members.size()); }
};

// The feature-file bytes of a mapping written as tag-file text.
inline std::string MappingBytes(const std::string& text, const std::string& scratch) {
  Config c;
  ConfigPtrCreate(&c);
  ConfigActivate(&c);
  TagFileParse(&c, text.data(), static_cast<uint32_t>(text.size()));
  bool saved = ConfigSaveFeatureFile(&c, scratch.c_str());
  ConfigDeActivate(&c);
  ConfigDestroy(&c);
  if (!saved) return {};
  FILE* f = std::fopen(scratch.c_str(), "rb");
  std::string bytes;
  for (int ch; f != nullptr && (ch = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<char>(ch));
  if (f) std::fclose(f);
  return bytes;
}

}  // namespace kuvztest
