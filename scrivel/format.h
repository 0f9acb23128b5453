// Printf-style formatting over a typed, owned argument list.
//
// Directives: %v %d %s %x %T %#v %% with optional flags (# 0 - + blank),
// width and precision (%.2d, %.4d zero-pad to at least that many digits).
// "%v" is a value's plain text: a list is its items separated by blanks
// inside square brackets, an absent value is "<nil>". "%#v" is a record
// with its field names. "%T" is the kind of the value.
//
// A directive without an argument renders "%!v(MISSING)"; arguments left
// over render "%!(EXTRA ...)". The formatter never reads beyond the
// arguments given.
//
// Enumerations format as their number; pointers other than C strings do
// not compile (they would otherwise turn into a bool).
//
// Extension point: any type with a const member `String()` returning text
// is accepted as an argument. It may also provide `GoString()` (used by
// "%#v"), `Hex()` (used by "%x") and a `static constexpr const char*
// kTypeName` (used by "%T"). The value is copied into the argument, so a
// record can be formatted later, on any thread.
//
// Args are immutable once made; many threads may format the same args.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace scrivel {

class Error;

// A value rendered by the extension point.
class CustomValue {
 public:
  virtual ~CustomValue() = default;
  virtual std::string V() const = 0;
  virtual std::string SharpV() const { return V(); }
  virtual std::string X() const;
  virtual std::string TypeName() const = 0;
};

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

class Arg {
 public:
  enum class Kind { Nil, Int, Uint, Bool, Double, Str, Err, List, Custom };

  Arg() : kind_(Kind::Nil) {}
  Arg(std::nullptr_t) : kind_(Kind::Nil) {}
  Arg(bool b) : kind_(Kind::Bool), i_(b ? 1 : 0) {}
  template <class I>
    requires(std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, bool> &&
             !std::is_same_v<I, char>)
  Arg(I v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  template <class U>
    requires(std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
  Arg(U v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
  // An enumeration is its underlying number.
  template <class E>
    requires std::is_enum_v<E>
  Arg(E e) : Arg(static_cast<std::underlying_type_t<E>>(e)) {}
  // Any other pointer would silently become a bool; refuse it.
  template <class P>
    requires(!std::is_same_v<std::remove_cv_t<P>, char>)
  Arg(P*) = delete;
  Arg(double d) : kind_(Kind::Double), d_(d) {}
  Arg(const char* s) : kind_(s ? Kind::Str : Kind::Nil), s_(s ? s : "") {}
  Arg(std::string_view s) : kind_(Kind::Str), s_(s) {}
  Arg(const std::string& s) : kind_(Kind::Str), s_(s) {}
  Arg(std::string&& s) : kind_(Kind::Str), s_(std::move(s)) {}
  Arg(const Error& e);
  Arg(std::vector<Arg> items, std::string elemType = "interface {}")
      : kind_(Kind::List), s_(std::move(elemType)), list_(std::make_shared<std::vector<Arg>>(std::move(items))) {}
  template <class T>
  Arg(const std::vector<T>& items) : kind_(Kind::List) {
    auto v = std::make_shared<std::vector<Arg>>();
    v->reserve(items.size());
    for (const auto& it : items) v->emplace_back(it);
    list_ = std::move(v);
    s_ = v_elem_name<T>();
  }
  template <class T>
  Arg(const std::optional<T>& o) : Arg(o ? Arg(*o) : Arg()) {}
  template <class T>
  Arg(const std::shared_ptr<T>& p) : Arg(p ? Arg(*p) : Arg()) {}
  template <class T>
    requires(HasString<T> && !std::is_convertible_v<T, std::string_view>)
  Arg(const T& v) : kind_(Kind::Custom), custom_(std::make_shared<Holder<T>>(v)) {}

  Kind kind() const { return kind_; }
  // Plain text of the value, as "%v" renders it.
  std::string V() const;
  // Text as "%#v" renders it.
  std::string SharpV() const;
  // Kind of the value as "%T" renders it.
  std::string TypeName() const;

 private:
  friend std::string FormatOne(const Arg&, char, const struct Spec&);
  template <class T>
  static std::string v_elem_name() {
    if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (std::is_integral_v<T>) return "int";
    else return "interface {}";
  }

  template <class T>
  struct Holder final : CustomValue {
    explicit Holder(const T& v) : value(v) {}
    T value;
    std::string V() const override { return std::string(value.String()); }
    std::string SharpV() const override {
      if constexpr (requires { { value.GoString() } -> std::convertible_to<std::string>; })
        return std::string(value.GoString());
      else
        return V();
    }
    std::string X() const override {
      if constexpr (requires { { value.Hex() } -> std::convertible_to<std::string>; })
        return std::string(value.Hex());
      else
        return CustomValue::X();
    }
    std::string TypeName() const override {
      if constexpr (requires { T::kTypeName; })
        return T::kTypeName;
      else
        return "custom";
    }
  };

  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::shared_ptr<const std::vector<Arg>> list_;
  std::shared_ptr<const CustomValue> custom_;
  std::string tname_;  // an error's kind, for "%T"
};

// Formats `tmpl` with `args`.
std::string Format(std::string_view tmpl, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view tmpl, A&&... args) {
  const Arg list[] = {Arg(std::forward<A>(args))..., Arg()};
  return Format(tmpl, std::span<const Arg>(list, sizeof...(A)));
}

// `s` with every "%" doubled: as (part of) a template, it formats to `s`.
std::string EscapePercent(std::string_view s);

// URL query escaping of a value: a blank becomes "+"; ASCII letters,
// digits and "-", "_", ".", "~" stay; every other byte becomes "%XX".
std::string QueryEscape(std::string_view s);

}  // namespace scrivel
