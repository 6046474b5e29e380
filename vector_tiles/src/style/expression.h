#pragma once

#include "style/css_color.h"
#include "style/text_hash.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vt {

class ExpressionValue;
class ValueMap;
using ValueList = std::vector<ExpressionValue>;
using ListPtr = std::shared_ptr<const ValueList>;
using MapPtr = std::shared_ptr<const ValueMap>;

// The dynamic value of style expressions. Numbers keep apart 64-bit integers
// and doubles (only the generic text of lists and maps tells them apart);
// lists and maps are shared and immutable, and compare by identity.
class ExpressionValue {
public:
    enum class Kind { Absent, Boolean, Integer, Double, Text, Color, List, Map };

    ExpressionValue() = default;
    ExpressionValue(std::nullptr_t) {}
    ExpressionValue(bool v) : v_(v) {}
    ExpressionValue(int v) : v_(std::int64_t(v)) {}
    ExpressionValue(std::int64_t v) : v_(v) {}
    ExpressionValue(double v) : v_(v) {}
    ExpressionValue(QString v) : v_(std::move(v)) {}
    // UTF-8 text; without this a string literal would turn into a boolean.
    ExpressionValue(const char* utf8) : v_(QString::fromUtf8(utf8)) {}
    ExpressionValue(Color v) : v_(v) {}
    ExpressionValue(ListPtr v) : v_(std::move(v)) {}
    ExpressionValue(MapPtr v) : v_(std::move(v)) {}
    static ExpressionValue list(ValueList items) {
        return ListPtr(std::make_shared<const ValueList>(std::move(items)));
    }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isAbsent() const { return v_.index() == 0; }
    bool isBoolean() const { return kind() == Kind::Boolean; }
    bool isNumber() const { return kind() == Kind::Integer || kind() == Kind::Double; }
    bool isInteger() const { return kind() == Kind::Integer; }
    bool isDouble() const { return kind() == Kind::Double; }
    bool isText() const { return kind() == Kind::Text; }
    bool isColor() const { return kind() == Kind::Color; }
    bool isList() const { return kind() == Kind::List; }
    bool isMap() const { return kind() == Kind::Map; }

    // Accessors for the kind at hand (undefined for another kind).
    bool boolean() const { return std::get<bool>(v_); }
    std::int64_t integer() const { return std::get<std::int64_t>(v_); }
    // A number as a double (either representation).
    double number() const { return isInteger() ? double(integer()) : std::get<double>(v_); }
    const QString& text() const { return std::get<QString>(v_); }
    const Color& color() const { return std::get<Color>(v_); }
    const ValueList& listItems() const { return *std::get<ListPtr>(v_); }
    const ListPtr& listPtr() const { return std::get<ListPtr>(v_); }
    const ValueMap& mapEntries() const { return *std::get<MapPtr>(v_); }
    const MapPtr& mapPtr() const { return std::get<MapPtr>(v_); }

private:
    std::variant<std::monostate, bool, std::int64_t, double, QString, Color, ListPtr, MapPtr> v_;
};

// Text keys to values in insertion order (the feature properties, literal
// objects, let-bindings). Lookups of larger maps go through a hash index.
class ValueMap {
public:
    using Entry = std::pair<QString, ExpressionValue>;

    ValueMap() = default;
    explicit ValueMap(std::vector<Entry> entries);

    // Sets a value; a key that is already there keeps its place.
    void set(const QString& key, ExpressionValue value);
    // Null when the map has no such key.
    const ExpressionValue* find(const QString& key) const;
    bool contains(const QString& key) const { return find(key) != nullptr; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

    static const MapPtr& emptyMap();

private:
    void reindex();

    std::vector<Entry> entries_;
    std::unordered_map<QString, std::size_t, TextHash> index_;
};

// The geometry kinds of features, and none for layer-level evaluation.
enum class GeometryType { None, Point, LineString, Polygon };

// "Point", "LineString", "Polygon", or "" for none.
const QString& geometryTypeName(GeometryType type);

// The immutable input of every evaluation.
class EvalContext {
public:
    EvalContext(double zoom, MapPtr properties = {}, GeometryType geometryType = GeometryType::None,
                ExpressionValue id = {}, MapPtr vars = {});

    double zoom() const { return zoom_; }
    // Never null: a context without properties has the shared empty map.
    const MapPtr& properties() const { return properties_; }
    GeometryType geometryType() const { return geometryType_; }
    const ExpressionValue& id() const { return id_; }
    // Null outside the body of a let.
    const MapPtr& vars() const { return vars_; }

    // A context with the same zoom, feature and id whose variables are this
    // context's variables and then the bindings, a binding replacing a
    // variable of the same name.
    EvalContext withVars(const ValueMap& bindings) const;

private:
    double zoom_;
    MapPtr properties_;
    GeometryType geometryType_;
    ExpressionValue id_;
    MapPtr vars_;
};

// What a compiled expression reads: nothing (constant), the zoom or
// let-variables but no feature data (zoom-only), or feature data.
enum class Dependence { Constant = 0, ZoomOnly = 1, FeatureDependent = 2 };

inline Dependence combine(Dependence a, Dependence b) { return a > b ? a : b; }

// One node of a compiled expression.
class ExprNode {
public:
    virtual ~ExprNode() = default;
    virtual ExpressionValue eval(const EvalContext& ctx) const = 0;
};

// A compiled expression: an immutable function from EvalContext to
// ExpressionValue without side effects. A default-constructed evaluator
// yields absent.
class Evaluator {
public:
    Evaluator();
    Evaluator(std::shared_ptr<const ExprNode> node, Dependence dependence);

    static Evaluator constant(ExpressionValue value);
    // Wraps a callable `ExpressionValue(const EvalContext&)`.
    template <typename F>
    static Evaluator of(Dependence dependence, F&& f);

    ExpressionValue operator()(const EvalContext& ctx) const { return node_->eval(ctx); }

    Dependence dependence() const { return dependence_; }
    bool isConstant() const { return dependence_ == Dependence::Constant; }
    bool isFeatureDependent() const { return dependence_ == Dependence::FeatureDependent; }
    // The value of a constant evaluator, else null.
    const ExpressionValue* constantValue() const;

private:
    std::shared_ptr<const ExprNode> node_;
    Dependence dependence_;
    const ExpressionValue* constant_ = nullptr;
};

namespace detail {
template <typename F>
class FunctionNode final : public ExprNode {
public:
    explicit FunctionNode(F f) : f_(std::move(f)) {}
    ExpressionValue eval(const EvalContext& ctx) const override { return f_(ctx); }

private:
    F f_;
};
}  // namespace detail

template <typename F>
Evaluator Evaluator::of(Dependence dependence, F&& f) {
    using Fn = std::decay_t<F>;
    return Evaluator(std::make_shared<const detail::FunctionNode<Fn>>(Fn(std::forward<F>(f))), dependence);
}

// The coercions; none of them fails.
bool toBoolean(const ExpressionValue& value);
std::optional<double> toNumber(const ExpressionValue& value);
QString toStringValue(const ExpressionValue& value);
std::optional<Color> toColor(const ExpressionValue& value);

// The generic text of a value as written inside lists and maps: texts
// without quotes, absent as null, integral doubles with ".0".
QString genericText(const ExpressionValue& value);

}  // namespace vt
