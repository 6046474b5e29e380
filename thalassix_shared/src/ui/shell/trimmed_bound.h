#pragma once
// A length bound for line inputs whose text is used trimmed: blanks around a pasted text do not
// push its own last characters over the bound.

class QLineEdit;

namespace thalassix {

// Holds `input` to `limit` characters: a longer text first loses the blanks around it, and only
// what is then still too long is cut at its end.
void boundTrimmed(QLineEdit* input, int limit);

}  // namespace thalassix
