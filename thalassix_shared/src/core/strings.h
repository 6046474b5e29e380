#pragma once
// The German/English text table of the logbook, import and account screens.

#include <QString>

#include <string_view>
#include <vector>

namespace thalassix {

class Strings {
public:
    explicit Strings(bool german = true) : german_(german) {}

    bool german() const noexcept { return german_; }

    // The entry's text in the chosen language; a key without entry gives the key itself.
    QString operator[](std::string_view key) const;
    QString operator[](const QString& key) const;
    QString operator[](const char* key) const { return (*this)[std::string_view(key)]; }

    // Chooses between two texts that are not in the table.
    const QString& pick(const QString& de, const QString& en) const { return german_ ? de : en; }

    // Whether the table has an entry for the key.
    static bool has(std::string_view key);

    // Every key of the table, in table order.
    static std::vector<std::string_view> keys();

    // The effective language flag: German unless the language setting is "en",
    // or "system" (or unset) while the platform language is English.
    static bool germanFor(const QString& languageSetting, const QString& platformLanguage);

private:
    bool german_;
};

}  // namespace thalassix
