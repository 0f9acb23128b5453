/*
 * Evaluates filters and updates directly on raw BSON bytes, without building an object tree.
 * Matcher::Make compiles a filter into a list of clauses that must all hold, and Matches runs that
 * list against one document: ForEachValue resolves the dotted paths and hands the values it
 * reaches to a test built on CompareValues. Clauses keep iterators into the filter bytes rather
 * than copies, so those bytes must neither move nor change while the clauses exist. ApplyUpdate
 * works apart from Matcher: it first collects the field changes, then rebuilds the document into a
 * new buffer, borrowing only the value comparison for its "_id" checks.
 */
#include "tests/support/vexno_server_match.h"

#include <cmath>
#include <cstring>
#include <set>
#include <string_view>

namespace vexno_test::internal {
namespace {

// Fails when the bytes are not framed as one BSON document of exactly len bytes. The callers
// decide what that means: ForEachValue finds nothing, CompareDocuments falls back to the lengths,
// Compile reports an error.
bool InitIter(bson_iter_t* it, const uint8_t* data, size_t len) {
  return bson_iter_init_from_data(it, data, len);
}

int Sign(long double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

template <class T>
int Cmp(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

int CompareNumbers(const bson_iter_t& a, const bson_iter_t& b) {
  bson_type_t ta = bson_iter_type(&a), tb = bson_iter_type(&b);
  bool ia = ta == BSON_TYPE_INT32 || ta == BSON_TYPE_INT64;
  bool ib = tb == BSON_TYPE_INT32 || tb == BSON_TYPE_INT64;
  // Two integers are compared as int64, because a trip through a floating type with a 53-bit
  // mantissa would make 9007199254740993 equal to 9007199254740992.
  if (ia && ib) return Cmp(bson_iter_as_int64(&a), bson_iter_as_int64(&b));
  auto as_ld = [](const bson_iter_t& it, bson_type_t t) -> long double {
    if (t == BSON_TYPE_DOUBLE) return bson_iter_double(&it);
    if (t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64) return (long double)bson_iter_as_int64(&it);
    return 0;  // decimal128 is not evaluated
  };
  long double x = as_ld(a, ta), y = as_ld(b, tb);
  // NaN sorts below the other numbers and equals itself, so NaN against 5 gives -1 and NaN against
  // NaN gives 0. Without this step the subtraction below would yield NaN and Sign would report
  // equality with any number.
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) ? (std::isnan(y) ? 0 : -1) : 1;
  // Equal infinities subtract to NaN, for which both tests in Sign fail, so they still compare as
  // 0.
  return Sign(x - y);
}

// Byte order decides over the common prefix, then the shorter string comes first: "ab" against
// "abc" has an equal prefix and ends in Cmp(2, 3), which is -1. Lengths are explicit, so embedded
// zero bytes take part.
int CompareStrings(const char* a, uint32_t la, const char* b, uint32_t lb) {
  int c = std::memcmp(a, b, std::min(la, lb));
  if (c != 0) return c < 0 ? -1 : 1;
  return Cmp(la, lb);
}

// Walks both documents in step and stops at the first difference, testing type rank, then key,
// then value. {b: 1} therefore sorts before {a: "x"}, since rank 2 against 3 settles it before the
// names are looked at. Field order counts: {a: 1, b: 2} and {b: 2, a: 1} differ. Arrays come here
// too, with their indexes as keys, and nested values recurse through CompareValues.
int CompareDocuments(const uint8_t* da, uint32_t la, const uint8_t* db, uint32_t lb) {
  bson_iter_t a, b;
  if (!InitIter(&a, da, la) || !InitIter(&b, db, lb)) return Cmp(la, lb);
  for (;;) {
    bool na = bson_iter_next(&a), nb = bson_iter_next(&b);
    // When one side runs out first it is the smaller, so {a: 1} sorts before {a: 1, b: 1}; running
    // out together means equal.
    if (!na || !nb) return na == nb ? 0 : (na ? 1 : -1);
    int c = Cmp(TypeRank(bson_iter_type(&a)), TypeRank(bson_iter_type(&b)));
    if (c != 0) return c;
    c = std::strcmp(bson_iter_key(&a), bson_iter_key(&b));
    if (c != 0) return c < 0 ? -1 : 1;
    c = CompareValues(a, b);
    if (c != 0) return c;
  }
}

}  // namespace

// Types that share a rank are compared by value, which is what lets an int32 equal a double.
// CompareValues switches on these same numbers, so a change here has to be made there as well.
// Types not listed get 12, just below MaxKey.
int TypeRank(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_MINKEY: return 0;
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_NULL: return 1;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128: return 2;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: return 3;
    case BSON_TYPE_DOCUMENT: return 4;
    case BSON_TYPE_ARRAY: return 5;
    case BSON_TYPE_BINARY: return 6;
    case BSON_TYPE_OID: return 7;
    case BSON_TYPE_BOOL: return 8;
    case BSON_TYPE_DATE_TIME: return 9;
    case BSON_TYPE_TIMESTAMP: return 10;
    case BSON_TYPE_REGEX: return 11;
    case BSON_TYPE_MAXKEY: return 13;
    default: return 12;
  }
}

int CompareValues(const bson_iter_t& a, const bson_iter_t& b) {
  bson_type_t ta = bson_iter_type(&a), tb = bson_iter_type(&b);
  int ra = TypeRank(ta), rb = TypeRank(tb);
  // Past this point both values belong to one family but may still differ in type, such as UTF8
  // against SYMBOL, which is why the string case picks an accessor for a and b separately.
  if (ra != rb) return Cmp(ra, rb);
  switch (ra) {
    // These ranks carry no value to compare, so undefined equals null.
    case 0:
    case 1:
    case 13: return 0;
    case 2: return CompareNumbers(a, b);
    case 3: {
      uint32_t la = 0, lb = 0;
      const char* sa = ta == BSON_TYPE_UTF8 ? bson_iter_utf8(&a, &la) : bson_iter_symbol(&a, &la);
      const char* sb = tb == BSON_TYPE_UTF8 ? bson_iter_utf8(&b, &lb) : bson_iter_symbol(&b, &lb);
      return CompareStrings(sa, la, sb, lb);
    }
    case 4:
    case 5: {
      uint32_t la = 0, lb = 0;
      const uint8_t *da = nullptr, *db = nullptr;
      if (ta == BSON_TYPE_DOCUMENT) bson_iter_document(&a, &la, &da); else bson_iter_array(&a, &la, &da);
      if (tb == BSON_TYPE_DOCUMENT) bson_iter_document(&b, &lb, &db); else bson_iter_array(&b, &lb, &db);
      return CompareDocuments(da, la, db, lb);
    }
    case 6: {
      bson_subtype_t sa, sb;
      uint32_t la = 0, lb = 0;
      const uint8_t *da = nullptr, *db = nullptr;
      bson_iter_binary(&a, &sa, &la, &da);
      bson_iter_binary(&b, &sb, &lb, &db);
      // Length goes first, then subtype, then content: the two bytes FF FF sort before the three
      // bytes 00 00 00.
      if (la != lb) return Cmp(la, lb);
      if (sa != sb) return Cmp(int(sa), int(sb));
      // With zero length there is nothing to compare, and skipping memcmp avoids handing it
      // pointers that may be null.
      int c = la ? std::memcmp(da, db, la) : 0;
      return Sign(c);
    }
    case 7: return Sign(bson_oid_compare(bson_iter_oid(&a), bson_iter_oid(&b)));
    case 8: return Cmp(int(bson_iter_bool(&a)), int(bson_iter_bool(&b)));
    case 9: return Cmp(bson_iter_date_time(&a), bson_iter_date_time(&b));
    case 10: {
      uint32_t t1, i1, t2, i2;
      bson_iter_timestamp(&a, &t1, &i1);
      bson_iter_timestamp(&b, &t2, &i2);
      // Seconds fill the high half and the increment the low half, so one unsigned comparison
      // orders by time first: (5, 9) is below (6, 0).
      return Cmp((uint64_t(t1) << 32) | i1, (uint64_t(t2) << 32) | i2);
    }
    default: {
      // Regex and the rare kinds: compare the raw value bytes.
      const bson_value_t* pa = bson_iter_value(const_cast<bson_iter_t*>(&a));
      const bson_value_t* pb = bson_iter_value(const_cast<bson_iter_t*>(&b));
      if (pa->value_type == BSON_TYPE_REGEX && pb->value_type == BSON_TYPE_REGEX) {
        int c = std::strcmp(pa->value.v_regex.regex, pb->value.v_regex.regex);
        if (c != 0) return Sign(c);
        return Sign(std::strcmp(pa->value.v_regex.options, pb->value.v_regex.options));
      }
      return 0;
    }
  }
}

// ---------------------------------------------------------------- Matcher

enum class Op { kEq, kNe, kGt, kGte, kLt, kLte, kIn, kNin, kExists, kAnd, kOr, kNor };

// A node of the compiled filter. Field clauses use path and value; kAnd, kOr and kNor use subs and
// leave path empty and value zeroed, so op or path has to be checked before value is read.
struct Matcher::Clause {
  Op op = Op::kEq;
  std::string path;                           // dotted field path (field clauses)
  bson_iter_t value{};                        // operand (points into the matcher's filter)
  std::vector<std::shared_ptr<Clause>> subs;  // $and/$or/$nor: one kAnd clause per branch
};

namespace {

using ClauseP = std::shared_ptr<Matcher::Clause>;

std::expected<void, std::string> Compile(const uint8_t* data, uint32_t len, std::vector<ClauseP>* out);

// Appends one equality clause for a plain value, or one clause per operator for an operator
// document. {a: {$gt: 1, $lt: 5}} becomes two independent clauses on "a", so the array [0, 9]
// matches: 9 satisfies the first and 0 the second.
std::expected<void, std::string> CompileField(const std::string& path, const bson_iter_t& value,
                                              std::vector<ClauseP>* out) {
  bool op_doc = false;
  if (BSON_ITER_HOLDS_DOCUMENT(&value)) {
    bson_iter_t sub;
    bson_iter_recurse(&value, &sub);
    // The first key alone decides whether the operand is an operator document. {a: {x: 1}} and {a:
    // {}} are equality tests on a subdocument; once the first key starts with '$', a later plain
    // key ends in the unknown operator error.
    if (bson_iter_next(&sub) && bson_iter_key(&sub)[0] == '$') op_doc = true;
  }
  if (!op_doc) {
    auto c = std::make_shared<Matcher::Clause>();
    c->op = Op::kEq;
    c->path = path;
    c->value = value;
    out->push_back(c);
    return {};
  }
  bson_iter_t sub;
  bson_iter_recurse(&value, &sub);
  while (bson_iter_next(&sub)) {
    std::string_view k = bson_iter_key(&sub);
    auto c = std::make_shared<Matcher::Clause>();
    c->path = path;
    // This copies the iterator's position, not the value: it still refers to the filter bytes
    // after sub moves on.
    c->value = sub;
    if (k == "$eq") c->op = Op::kEq;
    else if (k == "$ne") c->op = Op::kNe;
    else if (k == "$gt") c->op = Op::kGt;
    else if (k == "$gte") c->op = Op::kGte;
    else if (k == "$lt") c->op = Op::kLt;
    else if (k == "$lte") c->op = Op::kLte;
    else if (k == "$in" || k == "$nin") {
      // Checking the type here lets InArray recurse into the operand without testing it again.
      if (!BSON_ITER_HOLDS_ARRAY(&sub)) return std::unexpected(std::string(k) + " needs an array");
      c->op = k == "$in" ? Op::kIn : Op::kNin;
    } else if (k == "$exists") c->op = Op::kExists;
    else return std::unexpected("unknown operator: " + std::string(k));
    out->push_back(c);
  }
  return {};
}

// Compiles one filter level, appending to out; top-level entries are joined by an implicit AND.
// After an error out may hold the clauses added so far, so the caller has to discard it.
std::expected<void, std::string> Compile(const uint8_t* data, uint32_t len, std::vector<ClauseP>* out) {
  bson_iter_t it;
  if (!InitIter(&it, data, len)) return std::unexpected(std::string("invalid filter document"));
  while (bson_iter_next(&it)) {
    std::string_view k = bson_iter_key(&it);
    if (k == "$and" || k == "$or" || k == "$nor") {
      if (!BSON_ITER_HOLDS_ARRAY(&it)) return std::unexpected(std::string(k) + " must be an array");
      auto c = std::make_shared<Matcher::Clause>();
      c->op = k == "$and" ? Op::kAnd : (k == "$or" ? Op::kOr : Op::kNor);
      bson_iter_t arr;
      bson_iter_recurse(&it, &arr);
      while (bson_iter_next(&arr)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&arr)) return std::unexpected(std::string(k) + " entries must be objects");
        uint32_t l;
        const uint8_t* d;
        bson_iter_document(&arr, &l, &d);
        auto branch = std::make_shared<Matcher::Clause>();
        branch->op = Op::kAnd;
        // A branch becomes a kAnd clause of its own: {$or: [{a: 1, b: 2}, {c: 3}]} gives a kOr
        // with two subs, holding two clauses and one. An empty branch {} compiles to an empty
        // kAnd, which is true for any document.
        if (auto r = Compile(d, l, &branch->subs); !r) return r;
        c->subs.push_back(branch);
      }
      // An empty list is an error here, since evaluating it would give a constant: true for $and
      // and $nor, false for $or.
      if (c->subs.empty()) return std::unexpected(std::string(k) + " must be a nonempty array");
      out->push_back(c);
      continue;
    }
    // An empty field name is an ordinary field and goes on to CompileField; the emptiness test
    // also guards the [0] access.
    if (!k.empty() && k[0] == '$') {
      if (k == "$comment") continue;
      return std::unexpected("unknown top level operator: " + std::string(k));
    }
    if (auto r = CompileField(std::string(k), it, out); !r) return r;
  }
  return {};
}

// Calls `fn` with each value that `path` reaches in the document (several
// when the path crosses an array). Returns true as soon as `fn` does.
template <class F>
bool ForEachValue(const uint8_t* data, uint32_t len, std::string_view path, bool in_array, F&& fn) {
  bson_iter_t it;
  if (!InitIter(&it, data, len)) return false;
  size_t dot = path.find('.');
  // "a.b.c" splits into head "a" and rest "b.c". Without a dot, head is the whole path and the
  // empty rest marks the last component.
  std::string_view head = path.substr(0, dot);
  std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (in_array) {
    // Path component applied to every element of an array (or an index).
    bool numeric = !head.empty() && head.find_first_not_of("0123456789") == std::string_view::npos;
    while (bson_iter_next(&it)) {
      // Array elements are stored under their decimal index, so "a.0" selects an element by
      // comparing keys as text.
      if (numeric && head == bson_iter_key(&it)) {
        if (rest.empty()) {
          if (fn(it)) return true;
        } else if (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) {
          uint32_t l;
          const uint8_t* d;
          if (BSON_ITER_HOLDS_DOCUMENT(&it)) bson_iter_document(&it, &l, &d); else bson_iter_array(&it, &l, &d);
          if (ForEachValue(d, l, rest, BSON_ITER_HOLDS_ARRAY(&it), fn)) return true;
        }
      } else if (!numeric && BSON_ITER_HOLDS_DOCUMENT(&it)) {
        uint32_t l;
        const uint8_t* d;
        bson_iter_document(&it, &l, &d);
        // Passes path, not rest, because stepping into an array element uses up no component. For
        // {a: [{b: 1}, {b: 2}]} and "a.b", each element is searched for "b", so fn sees 1 and then
        // 2.
        if (ForEachValue(d, l, path, false, fn)) return true;
      }
    }
    return false;
  }
  // A missing field means fn is not called at all. The evaluator uses this to test presence, by
  // passing a function that returns true for whatever it gets.
  if (!bson_iter_find_w_len(&it, head.data(), int(head.size()))) return false;
  if (rest.empty()) {
    // The array itself is offered before its elements, so {a: [1, 2]} satisfies both a: [1, 2] and
    // a: 1. Expansion is one level deep: for [[1]] fn sees [[1]] and [1], but not 1.
    if (fn(it)) return true;
    if (BSON_ITER_HOLDS_ARRAY(&it)) {
      bson_iter_t arr;
      bson_iter_recurse(&it, &arr);
      while (bson_iter_next(&arr))
        if (fn(arr)) return true;
    }
    return false;
  }
  if (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) {
    uint32_t l;
    const uint8_t* d;
    bool arr = BSON_ITER_HOLDS_ARRAY(&it);
    if (arr) bson_iter_array(&it, &l, &d); else bson_iter_document(&it, &l, &d);
    return ForEachValue(d, l, rest, arr, fn);
  }
  return false;
}

bool ValueEquals(const bson_iter_t& a, const bson_iter_t& b) {
  return TypeRank(bson_iter_type(&a)) == TypeRank(bson_iter_type(&b)) && CompareValues(a, b) == 0;
}

bool IsNullOperand(const bson_iter_t& v) {
  return bson_iter_type(&v) == BSON_TYPE_NULL;
}

bool Truthy(const bson_iter_t& v) {
  return bson_iter_as_bool(&v);
}

bool Eval(const Matcher::Clause& c, const uint8_t* data, uint32_t len);

// An empty list is true, which is how an empty filter matches every document.
bool EvalAll(const std::vector<ClauseP>& cs, const uint8_t* data, uint32_t len) {
  for (const auto& c : cs)
    if (!Eval(*c, data, len)) return false;
  return true;
}

// Tries the operands in turn and stops at the first that equals a value at the path. $nin is the
// negation of this result, so a single hit on an array element rules the document out.
bool InArray(const bson_iter_t& arr_value, const uint8_t* data, uint32_t len, const std::string& path) {
  bson_iter_t arr;
  bson_iter_recurse(&arr_value, &arr);
  bool any = false;
  while (bson_iter_next(&arr)) {
    bson_iter_t operand = arr;
    bool hit = ForEachValue(data, len, path, false, [&](const bson_iter_t& v) { return ValueEquals(v, operand); });
    // A null operand also matches when the path reaches nothing, so {a: {$in: [1, null]}} accepts
    // {b: 2}.
    if (!hit && IsNullOperand(operand))
      hit = !ForEachValue(data, len, path, false, [](const bson_iter_t&) { return true; });
    if (hit) {
      any = true;
      break;
    }
  }
  return any;
}

bool Eval(const Matcher::Clause& c, const uint8_t* data, uint32_t len) {
  switch (c.op) {
    case Op::kAnd: return EvalAll(c.subs, data, len);
    case Op::kOr:
      for (const auto& s : c.subs)
        if (Eval(*s, data, len)) return true;
      return false;
    case Op::kNor:
      for (const auto& s : c.subs)
        if (Eval(*s, data, len)) return false;
      return true;
    case Op::kExists: {
      bool present = ForEachValue(data, len, c.path, false, [](const bson_iter_t&) { return true; });
      // A field holding null counts as present. The operand is read for truth, so {$exists: 0}
      // behaves like {$exists: false} and matches when the path reaches nothing.
      return present == Truthy(c.value);
    }
    case Op::kEq:
    case Op::kNe: {
      bool hit = ForEachValue(data, len, c.path, false, [&](const bson_iter_t& v) { return ValueEquals(v, c.value); });
      // {a: null} matches {a: null} and also {b: 1}, where "a" is absent, but not {a: 5}. The
      // second walk runs only after the first found no equal value.
      if (!hit && IsNullOperand(c.value))
        hit = !ForEachValue(data, len, c.path, false, [](const bson_iter_t&) { return true; });
      // $ne negates the whole search rather than one comparison: {a: {$ne: 1}} rejects {a: [1, 2]}
      // because one element equals 1.
      return c.op == Op::kEq ? hit : !hit;
    }
    case Op::kIn: return InArray(c.value, data, len, c.path);
    case Op::kNin: return !InArray(c.value, data, len, c.path);
    case Op::kGt:
    case Op::kGte:
    case Op::kLt:
    case Op::kLte: {
      int rank = TypeRank(bson_iter_type(&c.value));
      return ForEachValue(data, len, c.path, false, [&](const bson_iter_t& v) {
        // Range operators stay within one type family. {a: {$gt: 5}} does not match {a: "x"},
        // although strings rank above numbers in the full order.
        if (TypeRank(bson_iter_type(&v)) != rank) return false;
        int r = CompareValues(v, c.value);
        switch (c.op) {
          case Op::kGt: return r > 0;
          case Op::kGte: return r >= 0;
          case Op::kLt: return r < 0;
          default: return r <= 0;
        }
      });
    }
  }
  return false;
}

}  // namespace

std::expected<std::shared_ptr<const Matcher>, std::string> Matcher::Make(const std::string& filter) {
  // The clauses keep iterators into the filter bytes: the matcher owns them on
  // the heap so that the iterators stay valid however the matcher is shared.
  std::shared_ptr<Matcher> m(new Matcher());
  // An empty string is accepted as the empty filter: the five bytes form a BSON document without
  // fields. The explicit length is needed because the literal contains zero bytes.
  m->filter_ = filter.empty() ? std::string("\x05\0\0\0\0", 5) : filter;
  auto r = Compile(reinterpret_cast<const uint8_t*>(m->filter_.data()), uint32_t(m->filter_.size()), &m->clauses_);
  if (!r) return std::unexpected(r.error());
  // Recognise a pure range on the top-level "ts" timestamp.
  if (!m->clauses_.empty()) {
    TsRange range;
    bool ok = true;
    for (const auto& c : m->clauses_) {
      // The path test must come first. Logical clauses have an empty path and a zeroed value, and
      // the short circuit keeps that value from being read.
      if (c->path != "ts" || bson_iter_type(&c->value) != BSON_TYPE_TIMESTAMP) {
        ok = false;
        break;
      }
      uint32_t t, i;
      bson_iter_timestamp(&c->value, &t, &i);
      // Same packing as in CompareValues: timestamp (2, 1) becomes 8589934593.
      uint64_t v = (uint64_t(t) << 32) | i;
      switch (c->op) {
        case Op::kGte: if (v > range.lo || (v == range.lo && !range.lo_incl)) { range.lo = v; range.lo_incl = true; } break;
        case Op::kGt: if (v >= range.lo) { range.lo = v; range.lo_incl = false; } break;
        case Op::kLte: if (v < range.hi || (v == range.hi && !range.hi_incl)) { range.hi = v; range.hi_incl = true; } break;
        case Op::kLt: if (v <= range.hi) { range.hi = v; range.hi_incl = false; } break;
        case Op::kEq:
          if (v > range.lo || (v == range.lo && !range.lo_incl)) { range.lo = v; range.lo_incl = true; }
          if (v < range.hi || (v == range.hi && !range.hi_incl)) { range.hi = v; range.hi_incl = true; }
          break;
        // Another operator on "ts", such as $ne, cannot be expressed as bounds, so ts_range_ stays
        // unset and Matches has to be used.
        default: ok = false;
      }
      if (!ok) break;
    }
    if (ok) m->ts_range_ = range;
  }
  return std::shared_ptr<const Matcher>(m);
}

bool Matcher::Matches(const uint8_t* doc, size_t len) const {
  return EvalAll(clauses_, doc, uint32_t(len));
}

bool Matcher::Empty() const { return clauses_.empty(); }

// Looks at the top-level clauses alone, so an equality nested in $and or $or is not collected, and
// dotted paths are left out.
std::string Matcher::EqualityFields() const {
  bson_t b = BSON_INITIALIZER;
  std::set<std::string> seen;
  for (const auto& c : clauses_) {
    // The insert into seen comes last, so a clause that is skipped for its operator does not claim
    // the name: {a: {$gt: 1, $eq: 5}} still yields a: 5. Of two equalities on one field the first
    // is kept.
    if (c->op != Op::kEq || c->path.find('.') != std::string::npos || !seen.insert(c->path).second) continue;
    // The key is taken from the path because the value iterator's own key may be "$eq".
    bson_append_iter(&b, c->path.c_str(), int(c->path.size()), &c->value);
  }
  std::string out(reinterpret_cast<const char*>(bson_get_data(&b)), b.len);
  bson_destroy(&b);
  return out;
}

// ---------------------------------------------------------------- updates

bool IsReplacement(const std::string& update) {
  bson_iter_t it;
  if (!InitIter(&it, reinterpret_cast<const uint8_t*>(update.data()), update.size())) return true;
  // An update without fields counts as a replacement, so applying {} to a document with an "_id"
  // leaves just that "_id".
  if (!bson_iter_next(&it)) return true;
  return bson_iter_key(&it)[0] != '$';
}

namespace {

// Takes over b: the bytes are copied out before the buffer is destroyed, and the caller must not
// use b afterwards.
std::string ToBytes(bson_t* b) {
  std::string out(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
  bson_destroy(b);
  return out;
}

// The iterator written to out points into doc, so doc has to outlive it. When the result is false,
// out is left untouched.
bool FindId(const std::string& doc, bson_iter_t* out) {
  bson_iter_t it;
  if (!InitIter(&it, reinterpret_cast<const uint8_t*>(doc.data()), doc.size())) return false;
  if (!bson_iter_find(&it, "_id")) return false;
  *out = it;
  return true;
}

// The sum takes the wider operand type: double if either is double, else int64 if either is int64,
// else int32. It is written to scratch, which must be empty on entry, and the returned iterator
// points into it, so scratch may be destroyed only after the result has been appended.
std::expected<bson_iter_t, std::string> AddNumbers(const bson_iter_t& a, const bson_iter_t& b, bson_t* scratch) {
  bson_type_t ta = bson_iter_type(&a), tb = bson_iter_type(&b);
  auto is_num = [](bson_type_t t) { return t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64 || t == BSON_TYPE_DOUBLE; };
  if (!is_num(ta) || !is_num(tb)) return std::unexpected(std::string("Cannot apply $inc to a value of non-numeric type"));
  if (ta == BSON_TYPE_DOUBLE || tb == BSON_TYPE_DOUBLE) {
    double x = ta == BSON_TYPE_DOUBLE ? bson_iter_double(&a) : double(bson_iter_as_int64(&a));
    double y = tb == BSON_TYPE_DOUBLE ? bson_iter_double(&b) : double(bson_iter_as_int64(&b));
    BSON_APPEND_DOUBLE(scratch, "v", x + y);
  } else if (ta == BSON_TYPE_INT64 || tb == BSON_TYPE_INT64) {
    BSON_APPEND_INT64(scratch, "v", bson_iter_as_int64(&a) + bson_iter_as_int64(&b));
  } else {
    int64_t s = int64_t(bson_iter_int32(&a)) + bson_iter_int32(&b);
    // An int32 sum that does not fit is stored as int64: 2147483647 + 1 gives 2147483648 instead
    // of wrapping.
    if (s > INT32_MAX || s < INT32_MIN) BSON_APPEND_INT64(scratch, "v", s);
    else BSON_APPEND_INT32(scratch, "v", int32_t(s));
  }
  bson_iter_t it;
  bson_iter_init(&it, scratch);
  bson_iter_next(&it);
  return it;
}

}  // namespace

std::expected<std::string, std::string> ApplyUpdate(const std::string& doc, const std::string& update,
                                                     bool inserting) {
  bson_iter_t old_id;
  bool has_id = FindId(doc, &old_id);
  if (IsReplacement(update)) {
    bson_iter_t new_id;
    // Equality is by value, so a replacement with "_id" 1.0 is accepted for a stored int32 1; the
    // stored one is written, keeping its type.
    if (has_id && FindId(update, &new_id) && !ValueEquals(old_id, new_id))
      return std::unexpected(std::string("the (immutable) field '_id' was found to have been altered"));
    bson_t b = BSON_INITIALIZER;
    if (has_id) bson_append_iter(&b, "_id", 3, &old_id);
    bson_iter_t it;
    InitIter(&it, reinterpret_cast<const uint8_t*>(update.data()), update.size());
    while (bson_iter_next(&it)) {
      // The old "_id" is already in place at the front, and copying the update's own would
      // duplicate the field. If doc had none, the update's "_id" goes through in its own position.
      if (has_id && std::strcmp(bson_iter_key(&it), "_id") == 0) continue;
      bson_append_iter(&b, bson_iter_key(&it), -1, &it);
    }
    return ToBytes(&b);
  }
  // Collect the operators' fields, in order.
  struct Change {
    std::string field;
    int kind;  // 0 set, 1 unset, 2 inc
    bson_iter_t value;
  };
  // Every operator is checked before the output buffer exists, so the error returns in this loop
  // have nothing to free.
  std::vector<Change> changes;
  bson_iter_t it;
  InitIter(&it, reinterpret_cast<const uint8_t*>(update.data()), update.size());
  while (bson_iter_next(&it)) {
    std::string_view op = bson_iter_key(&it);
    int kind;
    if (op == "$set") kind = 0;
    else if (op == "$setOnInsert") {
      // Outside an insert the operator is skipped whole, before its operand is checked.
      if (!inserting) continue;
      kind = 0;
    } else if (op == "$unset") kind = 1;
    else if (op == "$inc") kind = 2;
    else return std::unexpected("Unknown modifier: " + std::string(op) + ". Expected a valid update modifier or pipeline-style update specified as an array");
    if (!BSON_ITER_HOLDS_DOCUMENT(&it))
      return std::unexpected("Modifiers operate on fields but we found type " + std::to_string(int(bson_iter_type(&it))) + " instead.");
    bson_iter_t f;
    bson_iter_recurse(&it, &f);
    while (bson_iter_next(&f)) {
      std::string field = bson_iter_key(&f);
      if (field.find('.') != std::string::npos)
        return std::unexpected("dotted update paths are not supported by this server: " + field);
      // With an existing "_id", setting it to an equal value is harmless and allowed; $unset, $inc
      // or a different value is refused.
      if (field == "_id" && has_id && !(kind == 0 && ValueEquals(old_id, f)))
        return std::unexpected(std::string("Performing an update on the path '_id' would modify the immutable field '_id'"));
      changes.push_back({field, kind, f});
    }
  }
  bson_t b = BSON_INITIALIZER;
  std::set<std::string> done;
  bson_iter_t d;
  InitIter(&d, reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
  // Copies doc in its own order, replacing changed fields where they stand; new fields follow at
  // the end. {_id: 1, a: 1, b: 2} with {$set: {c: 9, a: 5}} becomes {_id: 1, a: 5, b: 2, c: 9}.
  while (bson_iter_next(&d)) {
    std::string key = bson_iter_key(&d);
    const Change* last = nullptr;
    for (const auto& c : changes)
      if (c.field == key) last = &c;
    if (!last) {
      bson_append_iter(&b, key.c_str(), int(key.size()), &d);
      continue;
    }
    // Marked before the $unset test so that a removed field is not brought back below by an
    // earlier $set of the same name.
    done.insert(key);
    if (last->kind == 1) continue;
    if (last->kind == 0) {
      bson_append_iter(&b, key.c_str(), int(key.size()), &last->value);
    } else {
      bson_t scratch = BSON_INITIALIZER;
      auto sum = AddNumbers(d, last->value, &scratch);
      if (!sum) {
        bson_destroy(&scratch);
        bson_destroy(&b);
        return std::unexpected(sum.error());
      }
      bson_append_iter(&b, key.c_str(), int(key.size()), &*sum);
      bson_destroy(&scratch);
    }
  }
  // Fields that doc lacked are added in the order their changes were listed. $inc on a missing
  // field stores its operand, so {$inc: {n: 3}} gives n: 3, while $unset of a missing field does
  // nothing.
  for (const auto& c : changes) {
    if (c.kind == 1 || done.count(c.field)) continue;
    const Change* last = nullptr;
    for (const auto& o : changes)
      if (o.field == c.field) last = &o;
    done.insert(c.field);
    bson_append_iter(&b, c.field.c_str(), int(c.field.size()), &last->value);
  }
  return ToBytes(&b);
}

}  // namespace vexno_test::internal
