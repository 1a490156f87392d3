#include "sim/ConfigFile.h"

#include <toml++/toml.h>

namespace sim {

namespace {
const toml::table* AsTable(const void* p) {
    return static_cast<const toml::table*>(p);
}
const toml::node* AsNode(const void* p) {
    return static_cast<const toml::node*>(p);
}

std::string Join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string Position(const std::string& file, const toml::source_region& r) {
    return file + ":" + std::to_string(r.begin.line) + ":" + std::to_string(r.begin.column);
}
} // namespace

ConfigSection::ConfigSection(ConfigDocument* doc, const void* table, std::string path)
    : doc_(doc), table_(table), path_(std::move(path)) {}

const void* ConfigSection::Get(std::string_view key) const {
    if (table_ == nullptr) {
        return nullptr;
    }
    const toml::node* n = AsTable(table_)->get(key);
    if (n != nullptr) {
        doc_->MarkUsed(n);
    }
    return n;
}

bool ConfigSection::Has(std::string_view key) const {
    return table_ != nullptr && AsTable(table_)->get(key) != nullptr;
}

std::string ConfigSection::Where(std::string_view key) const {
    const toml::node* n = table_ ? AsTable(table_)->get(key) : nullptr;
    if (n != nullptr) {
        return Position(doc_->fileName(), n->source());
    }
    if (table_ != nullptr) {
        return Position(doc_->fileName(), AsTable(table_)->source());
    }
    return doc_->fileName();
}

void ConfigSection::Fail(std::string_view key, std::string_view expected) const {
    throw ConfigError(Where(key) + ": field '" + Join(path_, key) + "': expected " +
                      std::string(expected));
}

std::optional<uint64_t> ConfigSection::OptionalUint(std::string_view key, uint64_t max) const {
    const toml::node* n = AsNode(Get(key));
    if (n == nullptr) {
        return std::nullopt;
    }
    auto v = n->value_exact<int64_t>();
    if (!v || *v < 0 || uint64_t(*v) > max) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "an integer from 0 to 0x%llX", (unsigned long long)max);
        Fail(key, buf);
    }
    return uint64_t(*v);
}

uint64_t ConfigSection::Uint(std::string_view key, uint64_t defaultValue, uint64_t max) const {
    return OptionalUint(key, max).value_or(defaultValue);
}

bool ConfigSection::Bool(std::string_view key, bool defaultValue) const {
    const toml::node* n = AsNode(Get(key));
    if (n == nullptr) {
        return defaultValue;
    }
    auto v = n->value_exact<bool>();
    if (!v) {
        Fail(key, "true or false");
    }
    return *v;
}

std::string ConfigSection::String(std::string_view key, std::string_view defaultValue) const {
    const toml::node* n = AsNode(Get(key));
    if (n == nullptr) {
        return std::string(defaultValue);
    }
    auto v = n->value_exact<std::string>();
    if (!v) {
        Fail(key, "a string");
    }
    return *v;
}

std::string ConfigSection::Choice(std::string_view key, std::string_view defaultValue,
                                  const std::vector<std::string>& choices) const {
    std::string v = String(key, defaultValue);
    for (auto& c : choices) {
        if (c == v) {
            return v;
        }
    }
    std::string list;
    for (auto& c : choices) {
        list += (list.empty() ? "" : ", ") + ("\"" + c + "\"");
    }
    Fail(key, "one of " + list);
}

std::vector<uint64_t> ConfigSection::UintArray(std::string_view key, uint64_t max) const {
    const toml::node* n = AsNode(Get(key));
    std::vector<uint64_t> out;
    if (n == nullptr) {
        return out;
    }
    const toml::array* a = n->as_array();
    if (a == nullptr) {
        Fail(key, "an array of integers");
    }
    for (auto& e : *a) {
        auto v = e.value_exact<int64_t>();
        if (!v || *v < 0 || uint64_t(*v) > max) {
            Fail(key, "an array of integers, each from 0 to " + std::to_string(max));
        }
        out.push_back(uint64_t(*v));
    }
    return out;
}

ConfigSection ConfigSection::Section(std::string_view key) const {
    const toml::node* n = AsNode(Get(key));
    if (n == nullptr) {
        return ConfigSection(doc_, nullptr, Join(path_, key));
    }
    if (!n->is_table()) {
        Fail(key, "a table");
    }
    return ConfigSection(doc_, n->as_table(), Join(path_, key));
}

std::vector<ConfigSection> ConfigSection::Sections(std::string_view key) const {
    const toml::node* n = AsNode(Get(key));
    std::vector<ConfigSection> out;
    if (n == nullptr) {
        return out;
    }
    const toml::array* a = n->as_array();
    if (a == nullptr) {
        Fail(key, "an array of tables ([[" + Join(path_, key) + "]])");
    }
    size_t i = 0;
    for (auto& e : *a) {
        if (!e.is_table()) {
            Fail(key, "an array of tables ([[" + Join(path_, key) + "]])");
        }
        doc_->MarkUsed(&e);
        out.emplace_back(doc_, e.as_table(), Join(path_, key) + "[" + std::to_string(i++) + "]");
    }
    return out;
}

std::vector<std::string> ConfigSection::Keys() const {
    std::vector<std::string> out;
    if (table_ != nullptr) {
        for (auto&& [k, v] : *AsTable(table_)) {
            out.emplace_back(k.str());
        }
    }
    return out;
}

std::unique_ptr<ConfigDocument> ConfigDocument::Parse(std::string_view text, std::string fileName) {
    std::unique_ptr<ConfigDocument> doc(new ConfigDocument());
    doc->fileName_ = fileName;
    try {
        auto t = std::make_shared<toml::table>(toml::parse(text, fileName));
        doc->table_ = t;
    } catch (const toml::parse_error& e) {
        throw ConfigError(Position(fileName, e.source()) + ": " + std::string(e.description()));
    }
    return doc;
}

ConfigDocument::~ConfigDocument() = default;

ConfigSection ConfigDocument::Root() {
    return ConfigSection(this, table_.get(), "");
}

namespace {
void CheckUsed(const ConfigDocument& doc, const std::set<const void*>& used, const toml::table& t,
               const std::string& path) {
    for (auto&& [k, v] : t) {
        const std::string p = Join(path, k.str());
        if (!used.count(&v)) {
            throw ConfigError(Position(doc.fileName(), v.source()) + ": field '" + p +
                              "': unknown field (no part of the platform reads it)");
        }
        if (const toml::table* sub = v.as_table()) {
            CheckUsed(doc, used, *sub, p);
        } else if (const toml::array* a = v.as_array()) {
            size_t i = 0;
            for (auto& e : *a) {
                if (const toml::table* et = e.as_table()) {
                    CheckUsed(doc, used, *et, p + "[" + std::to_string(i) + "]");
                }
                ++i;
            }
        }
    }
}
} // namespace

void ConfigDocument::CheckAllKeysUsed() const {
    CheckUsed(*this, used_, *AsTable(table_.get()), "");
}

} // namespace sim
