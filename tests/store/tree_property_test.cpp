// Random keys against an in-memory ordered map with the same comparator:
// adds, finds, updates, the order of the whole file, before and after
// reopening.
#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store/tree_check.h"
#include "tests/store/tree_test_util.h"

using namespace treetest;

namespace {

constexpr int kKeys = 100000;
constexpr int kMaxKey = 237;  // 16-byte records

struct Less {
  bool operator()(const std::string& a, const std::string& b) const { return stricmp1(a, b) < 0; }
};
using Record = std::array<uint32_t, 4>;
using Model = std::map<std::string, Record, Less>;

class KeyMaker {
 public:
  explicit KeyMaker(uint64_t seed) : rng_(seed) {}

  std::string Next() {
    std::string k;
    switch (Pick(10)) {
      case 0:
      case 1:
      case 2:  // message-id shape, mixed case
        k = "<" + Text(1 + Pick(40), kAlnum) + "@" + Text(1 + Pick(15), kAlnum) + "." + Text(2 + Pick(3), kAlnum) + ">";
        break;
      case 3:  // any byte but NUL
        k = Bytes(1 + Pick(60));
        break;
      case 4:  // a prefix of an earlier key
        k = Earlier();
        k.resize(1 + Pick(int(k.size())));
        break;
      case 5:  // an earlier key made longer
        k = Earlier() + Bytes(1 + Pick(8));
        break;
      case 6:  // at the length limit
        k = Bytes(kMaxKey);
        break;
      case 7:  // an earlier key in other letter case: the same key
        k = Earlier();
        for (char& c : k)
          if (Pick(2)) c = char(c >= 'a' && c <= 'z' ? c - 32 : c >= 'A' && c <= 'Z' ? c + 32 : c);
        break;
      case 8:  // short keys from a small alphabet: many prefixes of each other
        k = Text(1 + Pick(4), "aAbB\x80\xE1sS\x8E\x84");
        break;
      default:  // an earlier key at the limit, changed in its last byte
        k = Earlier();
        k.resize(kMaxKey, 'z');
        k.back() = char(1 + Pick(255));
    }
    if (int(k.size()) > kMaxKey) k.resize(kMaxKey);
    history_.push_back(k);
    return k;
  }
  int Pick(int n) { return int(rng_() % uint64_t(n)); }
  uint32_t Word() { return uint32_t(rng_()); }

 private:
  static constexpr const char* kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.$_-";
  std::string Text(int n, std::string_view alphabet) {
    std::string s;
    for (int i = 0; i < n; ++i) s += alphabet[size_t(Pick(int(alphabet.size())))];
    return s;
  }
  std::string Bytes(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char(1 + Pick(255));
    return s;
  }
  std::string Earlier() { return history_.empty() ? Bytes(5) : history_[size_t(Pick(int(history_.size())))]; }

  std::mt19937_64 rng_;
  std::vector<std::string> history_;
};

Record Stored(uint32_t value, const Record& rest) {
  Record r = rest;
  r[0] = value ? value : 0x7FFFFFFF;
  return r;
}

// Every model entry is found with its whole record, and the file holds
// exactly the model's keys in the model's order.
void CheckAll(const Model& model, const std::string& path) {
  for (auto& [key, rec] : model) {
    TreeRecord got;
    long r = TreeFind(1, key, got);
    ASSERT_EQ(r, long(rec[0] ? rec[0] : 0x7FFFFFFF));
    for (int w = 0; w < 4; ++w) ASSERT_EQ(got.Word(4 * w), rec[size_t(w)]) << w;
  }
  TreeCheckReport rep;
  auto it = model.begin();
  bool order_ok = true;
  bool ok = TreeCheckFile(path, rep, [&](std::string_view k, const uint8_t*) {
    if (it == model.end() || it->first != k) order_ok = false;
    if (it != model.end()) ++it;
  });
  for (auto& e : rep.errors) ADD_FAILURE() << e;
  EXPECT_TRUE(ok);
  EXPECT_TRUE(order_ok);
  EXPECT_TRUE(it == model.end());
  EXPECT_EQ(rep.entries, int64_t(model.size()));
}

}  // namespace

TEST_F(TreeTest, RandomKeysMatchAnOrderedMap) {
  std::string p = Path("msg-tree.dat");
  ASSERT_EQ(TreeNew2(1, p, 16), 0);
  KeyMaker keys(20240601);
  Model model;
  int dups = 0;
  for (int i = 0; i < kKeys; ++i) {
    std::string k = keys.Next();
    TreeRecord rec;
    Record rest{0, keys.Word(), keys.Word(), keys.Word()};
    for (int w = 1; w < 4; ++w) rec.SetWord(4 * w, rest[size_t(w)]);
    uint32_t value = keys.Pick(50) == 0 ? 0 : keys.Word();
    long r = TreeAdd(1, k, long(value), rec);
    auto found = model.find(k);
    if (found != model.end()) {
      ASSERT_EQ(r, 1) << i;
      ++dups;
    } else {
      ASSERT_EQ(r, 0) << i;
      model.emplace(k, Stored(value, rest));
    }
    switch (keys.Pick(8)) {
      case 0: {  // find a key that may or may not be there
        std::string q = keys.Next();
        auto m = model.find(q);
        long f = TreeFind(1, q);
        ASSERT_EQ(f, m == model.end() ? 0 : long(m->second[0] ? m->second[0] : 0x7FFFFFFF)) << i;
        break;
      }
      case 1: {  // update a word of a present key
        auto m = model.find(k);
        int pos = 4 * keys.Pick(4);
        uint32_t v = keys.Word();
        ASSERT_EQ(TreeUpdatePos(1, k, long(v), pos), 0);
        m->second[size_t(pos / 4)] = v;
        break;
      }
      case 2: {  // update of a key that may be absent
        std::string q = keys.Next();
        uint32_t v = keys.Word();
        auto m = model.find(q);
        long u = TreeUpdate(1, q, long(v));
        ASSERT_EQ(u, 0);
        if (m == model.end())
          model.emplace(q, Stored(v, Record{}));
        else
          m->second[0] = v;
        break;
      }
      default:
        break;
    }
  }
  EXPECT_GT(dups, 0);
  CheckAll(model, p);
  ASSERT_EQ(TreeClose(1), 0);
  ASSERT_EQ(TreeOpen(1, p), 0);
  CheckAll(model, p);
  // Keys never added stay absent after the reopen.
  KeyMaker other(99);
  for (int i = 0; i < 2000; ++i) {
    std::string q = other.Next() + "\x01unseen";
    if (q.size() > size_t(kMaxKey)) continue;
    auto m = model.find(q);
    ASSERT_EQ(TreeFind(1, q), m == model.end() ? 0 : long(m->second[0] ? m->second[0] : 0x7FFFFFFF));
  }
}
