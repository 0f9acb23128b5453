/*
 * Turns a template and a list of typed arguments into text. Format copies literal runs, parses
 * each directive into a Spec and passes the next argument to FormatOne, which chooses the
 * rendering by verb and kind and calls itself for list items. Mismatches between template and
 * arguments are written into the result as "%!" markers rather than reported separately. The two
 * escapers at the end prepare text for use in a template or a URL query.
 */
#include "scrivel/format.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "scrivel/error.h"

namespace scrivel {

// -1 means not given. That differs from 0 for precision: "%.0d" of 0 renders no digits at all,
// "%d" renders "0".
struct Spec {
  bool sharp = false, zero = false, minus = false, plus = false, space = false;
  int width = -1;
  int precision = -1;
};

std::string CustomValue::X() const {
  static const char* kHex = "0123456789abcdef";
  std::string v = V(), out;
  // Unsigned, so that a byte of 0x80 or more shifts to an index from 8 to 15 instead of a negative
  // one.
  for (unsigned char c : v) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// An error that is ok becomes an absent value and renders as "<nil>". Otherwise text and type name
// are copied here, so the argument does not refer to the error afterwards.
Arg::Arg(const Error& e) : kind_(e.ok() ? Kind::Nil : Kind::Err) {
  if (!e.ok()) {
    s_ = e.Text();
    tname_ = e.TypeName();
  }
}

namespace {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string Digits(uint64_t v, int base) {
  // A 64-bit value takes at most 20 decimal or 16 hexadecimal digits; base 2 would need up to 64
  // and not fit.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  return std::string(buf, r.ptr);
}

// Sign and magnitude come separately so that the smallest int64_t has a representable magnitude.
// Zeros are added to the digits before the sign goes in front: -42 with "%05d" has sign "-" and
// digits "42", pad is 5 - 3 = 2, and the result is "-0042".
std::string Integer(bool neg, uint64_t mag, int base, const Spec& sp) {
  std::string digits = Digits(mag, base);
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision)
    digits.insert(0, sp.precision - digits.size(), '0');
  if (sp.precision == 0 && mag == 0) digits.clear();
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  if (base == 16 && sp.sharp) sign += "0x";
  // A minus flag or an explicit precision switches zero padding off; Pad then fills the width with
  // blanks.
  if (sp.zero && !sp.minus && sp.precision < 0 && sp.width > 0) {
    int pad = sp.width - static_cast<int>(sign.size() + digits.size());
    if (pad > 0) digits.insert(0, pad, '0');
  }
  return sign + digits;
}

// Width is a minimum counted in bytes; longer text is returned uncut.
std::string Pad(std::string s, const Spec& sp) {
  if (sp.width > 0 && static_cast<int>(s.size()) < sp.width) {
    if (sp.minus)
      s.append(sp.width - s.size(), ' ');
    else
      s.insert(0, sp.width - s.size(), ' ');
  }
  return s;
}

std::string DoubleText(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // Exponents have at least two digits: 1e+06.
  auto e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    char sign = '+';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
      sign = exp[0];
      exp = exp.substr(1);
    }
    if (exp.size() < 2) exp.insert(0, 2 - exp.size(), '0');
    s = mant + "e" + sign + exp;
  }
  return s;
}

std::string BadVerb(char verb, const Arg& a) {
  if (a.kind() == Arg::Kind::Nil) return std::string("%!") + verb + "(<nil>)";
  return std::string("%!") + verb + "(" + a.TypeName() + "=" + a.V() + ")";
}

}  // namespace

// Answers %T and lists before the verb switch: %T describes a list as a whole, while verbs other
// than %#v go to each item. Precision and flags carry over to items but width applies to the
// finished list, so "%.2d" of 1, 2, 3 gives "[01 02 03]".
std::string FormatOne(const Arg& a, char verb, const Spec& sp) {
  using K = Arg::Kind;
  if (verb == 'T') return Pad(a.TypeName(), sp);
  if (a.kind_ == K::List) {
    std::string out = "[";
    bool first = true;
    Spec inner = sp;
    inner.width = -1;
    if (verb == 'v' && sp.sharp) return Pad(a.SharpV(), sp);
    for (const Arg& it : *a.list_) {
      if (!first) out += ' ';
      first = false;
      out += FormatOne(it, verb, inner);
    }
    out += "]";
    return Pad(out, sp);
  }
  switch (verb) {
    case 'v':
      if (sp.sharp) return Pad(a.SharpV(), sp);
      switch (a.kind_) {
        // Negation is done in unsigned arithmetic because -i_ would overflow for the smallest
        // int64_t; 0 minus its unsigned form gives 9223372036854775808.
        case K::Int: return Pad(Integer(a.i_ < 0, a.i_ < 0 ? 0 - static_cast<uint64_t>(a.i_) : a.i_, 10, sp), sp);
        case K::Uint: return Pad(Integer(false, a.u_, 10, sp), sp);
        default: return Pad(a.V(), sp);
      }
    case 'd':
      switch (a.kind_) {
        case K::Int: return Pad(Integer(a.i_ < 0, a.i_ < 0 ? 0 - static_cast<uint64_t>(a.i_) : a.i_, 10, sp), sp);
        case K::Uint: return Pad(Integer(false, a.u_, 10, sp), sp);
        default: return BadVerb('d', a);
      }
    case 'x':
    case 'X': {
      std::string r;
      switch (a.kind_) {
        case K::Int: r = Integer(a.i_ < 0, a.i_ < 0 ? 0 - static_cast<uint64_t>(a.i_) : a.i_, 16, sp); break;
        case K::Uint: r = Integer(false, a.u_, 16, sp); break;
        case K::Str:
        case K::Err: {
          static const char* kHex = "0123456789abcdef";
          for (unsigned char c : a.s_) {
            r.push_back(kHex[c >> 4]);
            r.push_back(kHex[c & 15]);
          }
          break;
        }
        case K::Custom: r = a.custom_->X(); break;
        default: return BadVerb(verb, a);
      }
      // Upper-casing runs over the finished text, prefix included: "%#X" of 255 gives "0XFF".
      if (verb == 'X')
        for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return Pad(r, sp);
    }
    case 's':
      switch (a.kind_) {
        case K::Str:
        case K::Err:
        case K::Custom: {
          std::string s = a.V();
          if (sp.precision >= 0 && static_cast<int>(s.size()) > sp.precision) s.resize(sp.precision);
          return Pad(s, sp);
        }
        default: return BadVerb('s', a);
      }
    case 'q':
      if (a.kind_ == K::Str || a.kind_ == K::Err) return Pad(Quote(a.s_), sp);
      return BadVerb('q', a);
    default:
      return BadVerb(verb, a);
  }
}

std::string Arg::V() const {
  switch (kind_) {
    case Kind::Nil: return "<nil>";
    case Kind::Int: return std::to_string(i_);
    case Kind::Uint: return std::to_string(u_);
    case Kind::Bool: return i_ ? "true" : "false";
    case Kind::Double: return DoubleText(d_);
    case Kind::Str:
    case Kind::Err: return s_;
    // The recursion ends because FormatOne walks a list itself and asks V only of items that are
    // not lists.
    case Kind::List: return FormatOne(*this, 'v', Spec{});
    case Kind::Custom: return custom_->V();
  }
  return "";
}

std::string Arg::SharpV() const {
  switch (kind_) {
    case Kind::Str: return Quote(s_);
    case Kind::Err: return "&errors.errorString{s:" + Quote(s_) + "}";
    case Kind::Custom: return custom_->SharpV();
    case Kind::List: {
      std::string out = "[]" + s_ + "{";
      bool first = true;
      for (const Arg& it : *list_) {
        if (!first) out += ", ";
        first = false;
        out += it.SharpV();
      }
      return out + "}";
    }
    default: return V();
  }
}

std::string Arg::TypeName() const {
  switch (kind_) {
    case Kind::Nil: return "<nil>";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Bool: return "bool";
    case Kind::Double: return "float64";
    case Kind::Str: return "string";
    case Kind::Err: return tname_;
    case Kind::List: return "[]" + s_;
    case Kind::Custom: return custom_->TypeName();
  }
  return "";
}

std::string Format(std::string_view t, std::span<const Arg> args) {
  std::string out;
  out.reserve(t.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c != '%') {
      size_t j = t.find('%', i);
      if (j == std::string_view::npos) j = t.size();
      out.append(t.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Spec sp;
    // Takes flags in any order. A leading 0 is consumed here, so "%05d" yields the zero flag and
    // width 5.
    for (; i < t.size(); ++i) {
      char f = t[i];
      if (f == '#') sp.sharp = true;
      else if (f == '0') sp.zero = true;
      else if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else break;
    }
    auto number = [&](int& dst) {
      int v = 0;
      bool any = false;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        // Stops growing once v reaches 100000, which keeps it within int; further digits are
        // skipped, so 1234567 reads as 123456.
        if (v < 100000) v = v * 10 + (t[i] - '0');
        ++i;
        any = true;
      }
      if (any) dst = v;
      return any;
    };
    number(sp.width);
    if (i < t.size() && t[i] == '.') {
      ++i;
      // A dot without digits means precision 0, not absent.
      if (!number(sp.precision)) sp.precision = 0;
    }
    // The template ended inside a directive; no argument is used up, so those left are still
    // listed below.
    if (i >= t.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = t[i++];
    // Tested before the argument check because "%%" uses none.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    out += FormatOne(args[argi++], verb, sp);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].TypeName() + "=" + args[k].V();
    }
    out += ")";
  }
  return out;
}

std::string EscapePercent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // The percent sign and plus sign land here too, so a "+" in the result stands for a blank
      // only.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace scrivel
