/*
 * Holds the run-time side of style expressions: ordered maps, the evaluation context, the
 * evaluator and the coercions. An evaluator passes a context to its shared node and returns the
 * node's value, which callers turn into a boolean, number, text or colour. Map lookup switches
 * from a scan to a hash index as a map grows. The two text functions call each other:
 * toStringValue hands lists and maps to genericText, which hands most scalars back.
 */
#include "style/expression.h"

#include "style/number_text.h"

#include <algorithm>
#include <cmath>

namespace vt {

namespace {

// The entry count at which a map gets its hash index; smaller maps are scanned.
constexpr std::size_t kIndexFrom = 12;

// Evaluators keep a pointer to the value inside this node, so it must not change or move while the
// node lives.
class ConstantNode final : public ExprNode {
public:
    explicit ConstantNode(ExpressionValue value) : value_(std::move(value)) {}
    ExpressionValue eval(const EvalContext&) const override { return value_; }
    const ExpressionValue& value() const { return value_; }

private:
    ExpressionValue value_;
};

// One node shared by all default-constructed evaluators, which therefore have a node to call.
const std::shared_ptr<const ConstantNode>& absentNode() {
    static const auto node = std::make_shared<const ConstantNode>(ExpressionValue());
    return node;
}

// Colour channels are written as 0..255 integers and alpha as a number in its generic form, so
// opaque red reads "rgba(255,0,0,1.0)". A NaN channel is written as 0.
QString colorText(const Color& c) {
    auto channel = [](double v) { return QString::number(roundClamped(v * 255, 0, 255).value_or(0)); };
    return QStringLiteral("rgba(") + channel(c.r) + u',' + channel(c.g) + u',' + channel(c.b) + u',' +
           formatNumberGeneric(c.a) + u')';
}

}  // namespace

// ValueMap

ValueMap::ValueMap(std::vector<Entry> entries) {
    entries_.reserve(entries.size());
    // Going through set() merges repeated keys: a=1, b=2, a=3 ends as a=3, b=2.
    for (auto& e : entries) set(e.first, std::move(e.second));
}

void ValueMap::set(const QString& key, ExpressionValue value) {
    // The cast is allowed because find() points into this map's own entries and set() runs on a
    // non-const map.
    if (ExpressionValue* existing = const_cast<ExpressionValue*>(find(key))) {
        *existing = std::move(value);
        return;
    }
    entries_.emplace_back(key, std::move(value));
    // The index is either empty or covers every entry; find() trusts it alone once it exists, so a
    // new key has to be added to both.
    if (!index_.empty()) {
        index_.emplace(key, entries_.size() - 1);
    } else if (entries_.size() >= kIndexFrom) {
        reindex();
    }
}

// Stores positions rather than pointers, so the index stays right when the vector reallocates or
// the map is copied.
void ValueMap::reindex() {
    index_.clear();
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

// The pointer lasts only until a new key is set, which may reallocate the entries.
const ExpressionValue* ValueMap::find(const QString& key) const {
    if (!index_.empty()) {
        const auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    for (const auto& e : entries_) {
        if (e.first == key) return &e.second;
    }
    return nullptr;
}

const MapPtr& ValueMap::emptyMap() {
    static const MapPtr empty = std::make_shared<const ValueMap>();
    return empty;
}

// EvalContext

const QString& geometryTypeName(GeometryType type) {
    // The order must match GeometryType, whose value is the array index.
    static const QString names[] = {QString(), QStringLiteral("Point"), QStringLiteral("LineString"),
                                    QStringLiteral("Polygon")};
    return names[static_cast<int>(type)];
}

EvalContext::EvalContext(double zoom, MapPtr properties, GeometryType geometryType, ExpressionValue id, MapPtr vars)
    : zoom_(zoom),
      properties_(properties ? std::move(properties) : ValueMap::emptyMap()),
      geometryType_(geometryType),
      id_(std::move(id)),
      vars_(std::move(vars)) {}

// Copies the variables into a new map, so contexts sharing the old one are unaffected: x=1, y=2
// with the binding y=3 gives x=1, y=3.
EvalContext EvalContext::withVars(const ValueMap& bindings) const {
    auto merged = vars_ ? std::make_shared<ValueMap>(*vars_) : std::make_shared<ValueMap>();
    for (const auto& [name, value] : bindings) merged->set(name, value);
    return EvalContext(zoom_, properties_, geometryType_, id_, std::move(merged));
}

// Evaluator

Evaluator::Evaluator() : node_(absentNode()), dependence_(Dependence::Constant), constant_(&absentNode()->value()) {}

Evaluator::Evaluator(std::shared_ptr<const ExprNode> node, Dependence dependence)
    : node_(std::move(node)), dependence_(dependence) {
    // Depends on the node's type, not on the dependence: a callable wrapped as Constant reports
    // isConstant() yet has no constantValue(). Copies of an evaluator share the node, so the
    // pointer stays valid in them.
    if (const auto* c = dynamic_cast<const ConstantNode*>(node_.get())) constant_ = &c->value();
}

Evaluator Evaluator::constant(ExpressionValue value) {
    return Evaluator(std::make_shared<const ConstantNode>(std::move(value)), Dependence::Constant);
}

const ExpressionValue* Evaluator::constantValue() const { return constant_; }

// Coercions

bool toBoolean(const ExpressionValue& value) {
    switch (value.kind()) {
    case ExpressionValue::Kind::Absent:
        return false;
    case ExpressionValue::Kind::Boolean:
        return value.boolean();
    case ExpressionValue::Kind::Integer:
        return value.integer() != 0;
    case ExpressionValue::Kind::Double: {
        const double d = value.number();
        return !(d == 0 || std::isnan(d));
    }
    case ExpressionValue::Kind::Text:
        // Only the empty text is false; "0" and "false" are true.
        return !value.text().isEmpty();
    // Colours, lists and maps are true, even when empty.
    default:
        return true;
    }
}

std::optional<double> toNumber(const ExpressionValue& value) {
    switch (value.kind()) {
    case ExpressionValue::Kind::Integer:
        return double(value.integer());
    case ExpressionValue::Kind::Double: {
        const double d = value.number();
        if (!std::isfinite(d)) return std::nullopt;
        return d;
    }
    case ExpressionValue::Kind::Text:
        // Not checked for finiteness as doubles are, so callers must expect NaN from a text.
        return readDecimal(value.text());
    case ExpressionValue::Kind::Boolean:
        return value.boolean() ? 1.0 : 0.0;
    default:
        return std::nullopt;
    }
}

QString toStringValue(const ExpressionValue& value) {
    switch (value.kind()) {
    case ExpressionValue::Kind::Absent:
        // Absent is empty text here, but "null" inside a list or map.
        return QString();
    case ExpressionValue::Kind::Text:
        return value.text();
    case ExpressionValue::Kind::Boolean:
        return value.boolean() ? QStringLiteral("true") : QStringLiteral("false");
    case ExpressionValue::Kind::Integer:
        return QString::number(value.integer());
    case ExpressionValue::Kind::Double:
        return formatNumber(value.number());
    case ExpressionValue::Kind::Color:
        return colorText(value.color());
    case ExpressionValue::Kind::List:
    case ExpressionValue::Kind::Map:
        return genericText(value);
    }
    return QString();
}

// Recurses through nested lists and maps. A list of integer 1, double 2, text a and absent gives
// "[1, 2.0, a, null]".
QString genericText(const ExpressionValue& value) {
    switch (value.kind()) {
    case ExpressionValue::Kind::Absent:
        return QStringLiteral("null");
    case ExpressionValue::Kind::Double:
        return formatNumberGeneric(value.number());
    case ExpressionValue::Kind::List: {
        QString out = QStringLiteral("[");
        bool first = true;
        for (const auto& item : value.listItems()) {
            if (!first) out += QStringLiteral(", ");
            first = false;
            out += genericText(item);
        }
        return out + u']';
    }
    case ExpressionValue::Kind::Map: {
        QString out = QStringLiteral("{");
        bool first = true;
        for (const auto& [key, item] : value.mapEntries()) {
            if (!first) out += QStringLiteral(", ");
            first = false;
            out += key + QStringLiteral(": ") + genericText(item);
        }
        return out + u'}';
    }
    // Boolean, Integer, Text and Color arrive here; toStringValue handles these itself, so the two
    // functions cannot loop.
    default:
        return toStringValue(value);
    }
}

std::optional<Color> toColor(const ExpressionValue& value) {
    switch (value.kind()) {
    case ExpressionValue::Kind::Color:
        return value.color();
    case ExpressionValue::Kind::Text:
        return parseCssColor(value.text());
    // Expects red, green and blue in 0..255, then an optional alpha in 0..1. Items are coerced, so
    // numeric texts work; an unreadable channel makes the colour absent.
    case ExpressionValue::Kind::List: {
        const ValueList& items = value.listItems();
        if (items.size() < 3) return std::nullopt;
        int rgb[3];
        for (int i = 0; i < 3; ++i) {
            const auto v = toNumber(items[std::size_t(i)]);
            // NaN reaches here only from the text "NaN"; it is no channel.
            const auto c = v ? roundClamped(*v, 0, 255) : std::nullopt;
            if (!c) return std::nullopt;
            rgb[i] = *c;
        }
        double alpha = 1.0;
        if (items.size() > 3) {
            // An unreadable alpha leaves the colour opaque. NaN must be kept out, as it would pass
            // through the clamp and leave the dereference below without a value.
            if (const auto a = toNumber(items[3]); a && !std::isnan(*a)) alpha = *a;
        }
        const int a8 = *roundClamped(std::clamp(alpha, 0.0, 1.0) * 255, 0, 255);
        return Color::fromArgb8(a8, rgb[0], rgb[1], rgb[2]);
    }
    default:
        return std::nullopt;
    }
}

}  // namespace vt
