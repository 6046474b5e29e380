#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace vt {

// Reads a decimal number: white space around it is ignored; an optional sign,
// digits with an optional point and fraction (or a point and digits), an
// optional exponent; or the words NaN and Infinity with an optional sign.
// Anything else (empty text, hexadecimal, trailing characters) gives absent.
// Too large magnitudes read as infinities, too small ones as zero.
std::optional<double> readDecimal(QStringView text);

// The shortest decimal that reads back as the same double, written the way
// ECMAScript writes numbers: plain notation from 1e-6 up to below 1e21, else
// mantissa, "e", sign and exponent; integral values without a fraction
// (3.0 gives "3", -0.0 gives "0"); "NaN", "Infinity", "-Infinity".
QString formatNumber(double value);

// As formatNumber, but integral values in plain notation get ".0" appended
// (1.0 gives "1.0"). This is the form numbers take inside lists and maps.
QString formatNumberGeneric(double value);

}  // namespace vt
