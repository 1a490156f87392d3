// Reading the human-written platform file (TOML). Every value is looked up through a
// ConfigSection, which names the file, the line and the field in any error and rejects keys
// that no model asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ConfigDocument;

// Limits of a platform file, checked before the TOML reader sees it.
constexpr size_t MaxPlatformFileBytes = 1u << 20;
constexpr size_t MaxPlatformFileNesting = 32;  // arrays and inline tables inside each other
constexpr size_t MaxPlatformFileKeyParts = 32; // parts of one dotted key or table name
constexpr size_t MaxShownKeyBytes = 64;        // a longer key is cut in messages
constexpr size_t MaxPlatformFileBases = 16;    // files in a chain of bases below the first

// The embedded default platform (platforms/default.toml), also the base named "default".
const std::string& DefaultPlatformText();
constexpr const char* DefaultPlatformName = "platforms/default.toml";

// Which bases a platform file may name: any platform file, or only the embedded default (for
// inputs that must not reach the host's files).
enum class PlatformBases { Files, DefaultOnly };

// One value of the document as a leaf: "pci.function[1].bdf", its TOML text, and where it was
// written.
struct ConfigSetting {
    std::string key, value, file;
    size_t line = 0;
};

// A key as messages quote it: cut after limit bytes, with its length.
std::string ShownKey(std::string_view key, size_t limit = MaxShownKeyBytes);
// A number written as a key ("0x58", "88"): it starts with a digit and holds nothing but the
// number (no blanks, no sign), read as C does (0x for hex); nullopt when it is not one or is
// above max.
std::optional<uint64_t> ParseKeyNumber(std::string_view key, uint64_t max = UINT64_MAX);
// The text of a platform file: a regular file of at most MaxPlatformFileBytes (a directory,
// a device or a pipe is refused without reading it). Throws ConfigError.
std::string ReadPlatformFile(const std::string& path);

class ConfigSection {
  public:
    ConfigSection(ConfigDocument* doc, const void* table, std::string path);

    const std::string& path() const { return path_; }
    bool Has(std::string_view key) const;
    // Integers may be written in any TOML form (0x.. for hex); the value must be <= max.
    uint64_t Uint(std::string_view key, uint64_t defaultValue, uint64_t max = UINT64_MAX) const;
    std::optional<uint64_t> OptionalUint(std::string_view key, uint64_t max = UINT64_MAX) const;
    bool Bool(std::string_view key, bool defaultValue) const;
    std::string String(std::string_view key, std::string_view defaultValue) const;
    // One of the given words; the error lists them.
    std::string Choice(std::string_view key, std::string_view defaultValue,
                       const std::vector<std::string>& choices) const;
    std::vector<uint64_t> UintArray(std::string_view key, uint64_t max = UINT64_MAX) const;
    // A sub-table; an empty section when absent.
    ConfigSection Section(std::string_view key) const;
    // An array of tables ([[key]]); empty when absent.
    std::vector<ConfigSection> Sections(std::string_view key) const;
    // Keys of a sub-table whose names are not known in advance (e.g. register addresses).
    // Its lookups are then not recorded as keys of the platform file.
    std::vector<std::string> Keys() const;
    [[noreturn]] void Fail(std::string_view key, std::string_view expected) const;
    // A setting that changes nothing but deserves a word (it is kept in the document).
    void Warn(std::string_view key, std::string_view what) const;

  private:
    const void* Get(std::string_view key) const; // a toml node
    void Record(std::string_view key) const;     // for the registry of keys
    std::string Where(std::string_view key) const;
    ConfigDocument* doc_;
    const void* table_; // a toml table, or null for an absent section
    std::string path_;
    mutable bool freeForm_ = false; // keys are data (register offsets), not names
};

class ConfigDocument {
  public:
    // Throws ConfigError with "file:line:column: ..." for syntax errors, and for text over
    // the limits above or not UTF-8. A file with `base` is laid over that platform file (read
    // relative to this one, or the embedded default for "default"): tables merge key by key,
    // an array of tables adds its tables after the base's, any other value replaces the
    // base's, and the tables and arrays of tables `replace` names are this file's alone. Every
    // position names the file the key was written in.
    static std::unique_ptr<ConfigDocument> Parse(std::string_view text, std::string fileName,
                                                 PlatformBases bases = PlatformBases::Files);
    // The overlay text laid over a parsed document as a file is laid over its base (`replace`
    // included; the overlay names no base of its own), without reading the base again: the
    // base's values are copied, and an error in one of them names the overlay's file.
    static std::unique_ptr<ConfigDocument>
    ParseOver(const ConfigDocument& base, std::string_view overlay, std::string overlayName);
    ~ConfigDocument();

    ConfigSection Root();
    const std::string& fileName() const { return fileName_; }
    // Throws ConfigError for the first key that no model looked at.
    void CheckAllKeysUsed() const;

    void MarkUsed(const void* node) { used_.insert(node); }
    // Every key a model looked up, present or not, as "section.key" with array indices left
    // out ("pci.function.bdf"): the keys this platform file could have held.
    void RecordLookup(const std::string& key) { lookedUp_.insert(key); }
    const std::set<std::string>& keysLookedUp() const { return lookedUp_; }
    // "file:line:column: field 'key': ..." for each setting that has no effect.
    void AddWarning(std::string text) { warnings_.push_back(std::move(text)); }
    const std::vector<std::string>& warnings() const { return warnings_; }
    // Every value of the merged document, by key.
    std::vector<ConfigSetting> Settings() const;
    // The file's own `base` ("" without one) and `replace` names.
    const std::string& baseName() const { return baseName_; }
    const std::vector<std::string>& replaced() const { return replaced_; }

  private:
    ConfigDocument() = default;
    std::string fileName_;
    std::shared_ptr<void> table_;
    std::set<const void*> used_;
    std::set<std::string> lookedUp_;
    std::vector<std::string> warnings_;
    std::string baseName_;
    std::vector<std::string> replaced_;
};

} // namespace sim
