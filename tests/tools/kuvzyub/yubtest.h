// Helpers of the dictionary builder's tests: word records and entries written by hand, streams
// drained into plain values, fatal messages caught.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/common/wordpack.h"
#include "tools/common/wordrec.h"
#include "tools/kuvzyub/wordsrc.h"
#include "tools/kuvzyub/yuberr.h"

namespace yubtest {

inline std::string Pack(const std::string& word) {
  uint8_t out[200];
  size_t n = toolfiles::compress3to2(out, word.data(), word.size());
  return std::string(reinterpret_cast<char*>(out), n);
}

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

inline std::string FreeRec(const std::string& key, uint32_t doc, uint16_t field, uint8_t sentence = 1,
                           uint8_t word = 1) {
  uint8_t rec[300];
  size_t n = toolfiles::BuildFreeWordRecord(rec, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                                            toolfiles::WordPosition{doc, field, sentence, word});
  return std::string(reinterpret_cast<char*>(rec), n);
}

inline std::string LimitRec(uint16_t field, const std::string& key, uint32_t doc, uint8_t sentence = 1,
                            uint8_t word = 1) {
  uint8_t rec[300];
  size_t n = toolfiles::BuildLimitTermRecord(rec, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                                             toolfiles::WordPosition{doc, field, sentence, word});
  return std::string(reinterpret_cast<char*>(rec), n);
}

// A word as plain values, for comparisons.
struct Word {
  std::string key;
  uint16_t key_field = 0;
  std::vector<yub::WordInstance> list;
  uint32_t occ = 0, docs = 0;
  bool operator==(const Word& o) const {
    if (key != o.key || key_field != o.key_field || occ != o.occ || docs != o.docs || list.size() != o.list.size())
      return false;
    for (size_t i = 0; i < list.size(); ++i)
      if (yub::InstanceCompare(list[i], o.list[i]) != 0) return false;
    return true;
  }
};

inline void PrintTo(const Word& w, std::ostream* os) {
  *os << "{key " << ::testing::PrintToString(w.key) << " field " << w.key_field << " occ " << w.occ << " docs "
      << w.docs << " [";
  for (const auto& in : w.list) *os << " " << in.doc << "." << in.field << "." << +in.sentence << "." << +in.word;
  *os << " ]}";
}

inline Word ToWord(const yub::WordEntry& e) {
  Word w;
  w.key.assign(reinterpret_cast<const char*>(e.key), e.key_len);
  w.key_field = e.key_field;
  w.list = e.list;
  w.occ = e.occ_count;
  w.docs = e.doc_count;
  return w;
}

// A word with its counts taken from the instances (as a word file gives it).
inline Word MakeWord(const std::string& key, std::vector<yub::WordInstance> list, uint16_t key_field = 0) {
  Word w;
  w.key = key;
  w.key_field = key_field;
  w.list = std::move(list);
  w.occ = static_cast<uint32_t>(w.list.size());
  for (size_t i = 0; i < w.list.size(); ++i)
    if (i == 0 || w.list[i].doc != w.list[i - 1].doc) ++w.docs;
  return w;
}

inline yub::WordEntry ToEntry(const Word& w) {
  yub::WordEntry e;
  e.SetKey(reinterpret_cast<const uint8_t*>(w.key.data()), w.key.size());
  e.key_field = w.key_field;
  e.list = w.list;
  e.occ_count = w.occ;
  e.doc_count = w.docs;
  return e;
}

inline std::vector<Word> Drain(yub::WordSource& source) {
  std::vector<Word> words;
  EXPECT_EQ(source.Open(), 0);
  while (source.Next() == 0) words.push_back(ToWord(*source.entry));
  EXPECT_EQ(source.Close(), 0);
  return words;
}

inline void PutAll(yub::WordDest& dest, const std::vector<Word>& words) {
  ASSERT_EQ(dest.Open(), 0);
  for (const Word& w : words) {
    yub::WordEntry e = ToEntry(w);
    ASSERT_EQ(dest.Put(e), 0);
  }
  ASSERT_EQ(dest.Close(), 0);
}

inline std::string BE16(uint32_t v) { return Bytes({static_cast<int>(v >> 8 & 0xFF), static_cast<int>(v & 0xFF)}); }
inline std::string BE32(uint32_t v) { return BE16(v >> 16) + BE16(v); }
inline uint32_t GetBE32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 | static_cast<uint8_t>(s[at + 1]) << 16 |
         static_cast<uint8_t>(s[at + 2]) << 8 | static_cast<uint8_t>(s[at + 3]);
}

// A record text file and its index as the analyser writes them: records of (field + 1, text)
// pieces, each record its text region (0x05, then 0x02 and the text of each field, 0x05
// between fields, 0x02 at the end) and its directory.
struct TextDb {
  std::string txt = std::string(1, '\0');
  std::vector<uint32_t> entries;  // directory offsets, entry k for record k
  std::vector<std::string> regions;
  void Add(const std::vector<std::pair<uint16_t, std::string>>& fields) {
    uint32_t start = static_cast<uint32_t>(txt.size());
    std::string region = "\x05";
    std::string pairs = BE16(0) + BE16(0);
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string piece = "\x02" + fields[i].second + (i + 1 < fields.size() ? "\x05" : "\x02");
      region += piece;
      pairs += BE16(fields[i].first) + BE16(static_cast<uint32_t>(piece.size()));
    }
    pairs += BE16(0) + BE16(0);
    txt += region;
    entries.push_back(static_cast<uint32_t>(txt.size()));
    txt += BE16(static_cast<uint32_t>(4 * (fields.size() + 1))) + BE32(start) + pairs;
    regions.push_back(region);
  }
  std::string Txi() const {
    std::string txi = BE32(static_cast<uint32_t>(txt.size()));
    for (uint32_t e : entries) txi += BE32(e);
    return txi;
  }
};

// The text region of record k of a record text file, found through its index: it runs from
// the start its directory names up to the directory.
inline std::string RecordAt(const std::string& txt, const std::string& txi, size_t k) {
  uint32_t dir = GetBE32(txi, 4 * k);
  uint32_t start = GetBE32(txt, dir + 2);
  return txt.substr(start, dir - start);
}

// A feature file: only the numbering byte (42) matters to the builder.
// A whole feature file of one field (TI, long name "Title") and no stopwords: the 50-byte
// header, one stopword offset, one field record, the long name.
inline std::string Ftr(bool downward) {
  std::string ftr(50, '\0');
  ftr.replace(0, 3, "Fld");
  ftr[38] = 1;  // stopwords + 1
  ftr[40] = 1;  // field records
  ftr[42] = downward ? '\xFF' : '\x01';
  ftr[44] = 78;  // 56 + 2 + 20, as the analyser counts it
  ftr += Bytes({0, 0});
  ftr += Bytes({'T', 'I', 0, 0, 1, 0, 1, 0, 6, 0, 0, 1});
  ftr += std::string("Title") + '\0';
  return ftr;
}

// The message of the fatal end that body runs into, or "" when it ends normally.
inline std::string FailureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const yub::YubError& e) {
    return e.what();
  }
  return "";
}

// A failure's text is `message` (its line end aside) followed by what names the file, if any.
inline bool Says(const std::string& got, std::string message) {
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return got.compare(0, message.size(), message) == 0;
}

}  // namespace yubtest
