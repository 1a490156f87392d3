/*
 * Reads platform files written in TOML into one merged table and hands out typed, checked access
 * to it. A text passes through Screen and then the toml++ parser; LoadChain does this for the file
 * and for each base below it, and lays every file over its base. ConfigSection looks values up in
 * the merged table and reports back to its ConfigDocument which nodes were read and which names
 * were asked for. CheckAllKeysUsed judges by those marks, so it belongs after the platform's parts
 * have read their settings. Bad input ends in a ConfigError that names the file and, where known,
 * the position.
 */
#include "sim/ConfigFile.h"

#include "hostio/ReadRegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

// The TOML reader's own consistency checks become parse errors instead of an abort (or, with
// NDEBUG, an assumption the optimiser may act on): the screening below keeps known trips
// away from it, and anything it missed is refused rather than run.
namespace sim {
// Thrown by the two macros below and caught in ParseOne. It must be declared before the toml++
// headers, since their code expands to a throw of it.
struct TomlInternalCheck {
    const char* what;
};
} // namespace sim
// Checks inside the reader's noexcept helpers still end the program, as they did before.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wterminate"
#endif
#pragma push_macro("NDEBUG")
#undef NDEBUG
// Has to be defined before the first toml++ header so that the library takes this definition.
// NDEBUG is lifted around the includes for the same purpose and restored afterwards.
#define TOML_ASSERT(expr) ((expr) ? void(0) : throw ::sim::TomlInternalCheck{#expr})
#include <toml++/impl/preprocessor.h>
#undef TOML_UNREACHABLE
// The preprocessor header defines this macro itself, so it is included first and its definition
// replaced before toml.h brings in the code that uses it.
#define TOML_UNREACHABLE                                                                           \
    throw ::sim::TomlInternalCheck {                                                               \
        "an unreachable point"                                                                     \
    }
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

namespace sim {

namespace {
// The cast checks nothing: the pointer must have been stored from a toml::table. A pointer that
// Get returned is a node and goes through AsNode instead.
const toml::table* AsTable(const void* p) {
    return static_cast<const toml::table*>(p);
}
const toml::node* AsNode(const void* p) {
    return static_cast<const toml::node*>(p);
}

// Builds a dotted path for messages, with long keys shortened by ShownKey. At the root the path is
// empty and the key stands alone.
std::string Join(const std::string& path, std::string_view key) {
    const std::string shown = ShownKey(key);
    return path.empty() ? shown : path + "." + shown;
}

bool BareKeyCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Both count from 1, as editors show them.
struct Cursor {
    size_t line = 1, column = 1;
};

[[noreturn]] void Refuse(const std::string& file, const Cursor& at, const std::string& what) {
    throw ConfigError(file + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) +
                      ": " + what);
}

// Length of the UTF-8 sequence at text[i], or 0 when it is not a valid one (overlong forms,
// surrogates, code points above U+10FFFF and cut sequences are invalid).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return uint8_t(text[k]); };
    const uint8_t b = byte(i);
    size_t n;
    uint32_t cp;
    if (b < 0x80) {
        // ASCII needs no further checks.
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        cp = b & 0x07;
    } else {
        // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
        return 0;
    }
    // Comes before the loop so that the continuation bytes read there are inside the text.
    if (i + n > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The smallest code point that needs a sequence of n bytes, indexed by n. The bytes C3 A9 give
    // 0xE9, which is at least 0x80 and passes; C0 AF gives 0x2F, an overlong form of '/', and is
    // refused.
    const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Checks what the TOML reader cannot be trusted with before it sees the text: the size, the
// encoding, how deeply arrays and inline tables nest and how many parts a dotted key or
// table name has (it recurses on each), and a table header without a name.
void Screen(std::string_view text, const std::string& file) {
    // Tested before the scan, so an oversized text costs no work.
    if (text.size() > MaxPlatformFileBytes) {
        throw ConfigError(file + ": " + std::to_string(text.size()) +
                          " bytes: expected a platform file of at most " +
                          std::to_string(MaxPlatformFileBytes) + " bytes");
    }
    // The scan tracks just enough of TOML's syntax to know where brackets, commas and dots have
    // meaning, which is in Normal. Inside strings and comments it looks for the end, and for
    // escapes where they exist.
    enum class State { Normal, Comment, Basic, Literal, MultiBasic, MultiLiteral };
    State state = State::Normal;
    Cursor at;
    size_t depth = 0, dots = 0;
    // Indexed by depth, which runs from 1 while a bracket is open; slot 0 is unused, hence the
    // extra element.
    char open[MaxPlatformFileNesting + 1]; // the bracket that opened each level
    bool expectValue = false;              // just after '[' or ',' in an array
    bool lineStart = true;
    const auto triple = [&](size_t i, char q) {
        return i + 2 < text.size() && text[i] == q && text[i + 1] == q && text[i + 2] == q;
    };
    // A closing triple quote may be followed by up to two quotes that belong to the string.
    const auto closing = [&](size_t i, char q) {
        // For """a""""" the scan meets five quotes after the a: the string's text is a"" and the
        // step is 5. Taking only 3 would leave two quotes that look like a new string.
        size_t step = 3;
        while (step < 5 && i + step < text.size() && text[i + step] == q) {
            ++step;
        }
        return step;
    };
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8SequenceLength(text, i);
        if (n == 0) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02X", uint8_t(text[i]));
            Refuse(file, at,
                   std::string("expected UTF-8 text (byte ") + byte +
                       " does not start a valid sequence)");
        }
        const char c = text[i];
        if (c == '\n') {
            ++at.line;
            at.column = 1;
            // A newline ends a comment or a single-line string; the multi-line states carry on.
            // Depth is kept as well, since an array may span lines.
            if (state == State::Comment || state == State::Basic || state == State::Literal) {
                state = State::Normal; // an unterminated string is the reader's error to report
            }
            lineStart = state == State::Normal;
            dots = 0;
            ++i;
            continue;
        }
        size_t step = n;
        switch (state) {
        case State::Normal:
            // Newlines, blanks and comments leave the expectation standing, so the check reaches
            // across lines. A ']' meets it, which allows an empty array and a trailing comma; "[
            // ," and ", ," are refused.
            if (expectValue && c != ' ' && c != '\t' && c != '\r' && c != '#') {
                expectValue = false;
                if (c == ',' || c == '}') {
                    Refuse(file, at, std::string("expected a value or ']' before '") + c + "'");
                }
            }
            if (i == 0 && text.substr(0, 3) == "\xEF\xBB\xBF") {
                // Skipped without touching the column or lineStart, so a table header right after
                // the mark is still seen as one.
                i += 3; // a byte-order mark
                continue;
            }
            if (n > 1) {
                // Not valid TOML there, and some such characters stop the reader inside its
                // whitespace test.
                Refuse(file, at, "expected ASCII outside strings and comments (quote such a key)");
            }
            if ((c == '"' || c == '\'') && i > 0 && !lineStart &&
                std::string_view(" \t\r=[{,.").find(text[i - 1]) == std::string_view::npos) {
                // TOML quotes only at the start of a key or a value; the reader takes one in the
                // middle of a bare value as part of it, so the text after it would be read
                // unscreened, which a non-ASCII character there stops the reader on.
                Refuse(file, at,
                       std::string("expected ") + c + " only at the start of a key or a value");
            }
            if (c == '#') {
                state = State::Comment;
            } else if (c == '"') {
                // The step of 3 takes the whole opening mark; otherwise its second quote would be
                // read as the closing one. An empty string "" fails the triple test and closes on
                // its second quote.
                state = triple(i, '"') ? (step = 3, State::MultiBasic) : State::Basic;
            } else if (c == '\'') {
                state = triple(i, '\'') ? (step = 3, State::MultiLiteral) : State::Literal;
            } else if (c == '[' || c == '{') {
                if (c == '[' && lineStart && depth == 0) {
                    // Looks past '[' or '[[' and blanks for the start of a name, so that "[]" or
                    // "[[ ]]" at the start of a line is refused here and not handed to the reader.
                    size_t j = i + 1;
                    if (j < text.size() && text[j] == '[') {
                        ++j;
                    }
                    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) {
                        ++j;
                    }
                    if (j >= text.size() ||
                        !(BareKeyCharacter(text[j]) || text[j] == '"' || text[j] == '\'')) {
                        Cursor name = at;
                        name.column += j - i;
                        Refuse(file, name, "expected a table name after '['");
                    }
                }
                const bool header = c == '[' && lineStart && depth == 0;
                // Depth is raised and tested before open is written, which keeps the index inside
                // the array.
                if (++depth > MaxPlatformFileNesting) {
                    Refuse(file, at,
                           "expected at most " + std::to_string(MaxPlatformFileNesting) +
                               " nested arrays and inline tables");
                }
                open[depth] = c;
                // A table header's bracket opens no array, so no value is due after it. The second
                // '[' of "[[name]]" comes when lineStart is already false, so it is recognised by
                // standing at depth 2 right behind the first.
                expectValue = c == '[' && !header &&
                              !(depth == 2 && open[1] == '[' && i > 0 && text[i - 1] == '[');
                dots = 0;
            } else if (c == ']' || c == '}') {
                // Each closing bracket must match the one that opened its level. A closing bracket
                // at depth 0 is left for the reader to report, and the subtraction below keeps
                // depth from wrapping under zero.
                if (depth > 0 && open[depth] != (c == ']' ? '[' : '{')) {
                    Refuse(file, at,
                           std::string("expected '") + (open[depth] == '[' ? ']' : '}') +
                               "' before '" + c + "'");
                }
                depth -= depth > 0 ? 1 : 0;
                dots = 0;
            } else if (c == '=' || c == ',') {
                // Only a comma in an array has to be followed by a value or ']'; in an inline
                // table a key comes next.
                expectValue = c == ',' && depth > 0 && open[depth] == '[';
                dots = 0;
            } else if (c == '.' && ++dots >= MaxPlatformFileKeyParts) {
                // A name of n parts has n - 1 dots. With a limit of 4, a.b.c.d has three dots and
                // passes, and a fourth dot would begin a fifth part and is refused.
                Refuse(file, at,
                       "expected a dotted key or table name of at most " +
                           std::to_string(MaxPlatformFileKeyParts) + " parts");
            }
            // Leading blanks keep lineStart, so an indented header is still treated as a header.
            if (c != ' ' && c != '\t' && c != '\r') {
                lineStart = false;
            }
            break;
        case State::Comment:
            break;
        case State::Basic:
        case State::MultiBasic:
            if (state == State::MultiBasic && c == '\\') {
                // The reader tests the character after a backslash for whitespace (a
                // line-ending backslash, after which it skips the whitespace), a test that
                // stops it on a non-ASCII character, there or after the whitespace.
                size_t j = i + 1;
                while (j < text.size() &&
                       (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n')) {
                    ++j;
                }
                if (j < text.size() && uint8_t(text[j]) >= 0x80) {
                    Refuse(file, at,
                           j > i + 1
                               ? "expected an ASCII character first after a line-ending backslash"
                               : "expected an escape sequence after '\\' (such as \\n or "
                                 "\\u00E9), not a non-ASCII character");
                }
            }
            // Steps over the backslash together with the character after it, so that an escaped
            // quote does not close the string. A backslash before a newline is passed alone,
            // because the newline has to reach the branch above that counts lines.
            if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
                step = 1 + std::max<size_t>(1, Utf8SequenceLength(text, i + 1));
            } else if (state == State::Basic && c == '"') {
                state = State::Normal;
            } else if (state == State::MultiBasic && triple(i, '"')) {
                step = closing(i, '"');
                state = State::Normal;
            }
            break;
        case State::Literal:
            if (c == '\'') {
                state = State::Normal;
            }
            break;
        case State::MultiLiteral:
            if (triple(i, '\'')) {
                step = closing(i, '\'');
                state = State::Normal;
            }
            break;
        }
        at.column += 1;
        i += step;
    }
}

// A node keeps the name of the file it was read from, which is not the document's own when it
// came from a base.
std::string Position(const std::string& file, const toml::source_region& r) {
    if (!r.path && r.begin.line == 0) {
        // A copy of a parsed document's node (an overlay's base) keeps no position.
        return file + ": a value of its base";
    }
    return (r.path ? *r.path : file) + ":" + std::to_string(r.begin.line) + ":" +
           std::to_string(r.begin.column);
}

[[noreturn]] void FailAt(const toml::node& n, const std::string& file, std::string_view key,
                         const std::string& expected) {
    // The position is that of the node itself, so a value that came from a base is reported in the
    // base's file and not in the one that was opened.
    throw ConfigError(Position(file, n.source()) + ": field '" + std::string(key) + "': expected " +
                      expected);
}

// One file of a chain: screened and read.
toml::table ParseOne(std::string_view text, const std::string& name) {
    // Must come before the parse, as the reader relies on the limits it sets. Its ConfigError
    // already has a position and leaves unchanged.
    Screen(text, name);
    try {
        // Passing the name stores it in the nodes' source regions. Position and CheckUsed later
        // tell from it which file of a chain a value was written in.
        return toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        // The description is capped at 200 bytes, so a message stays short whatever it repeats of
        // the input.
        throw ConfigError(Position(name, e.source()) + ": " + ShownKey(e.description(), 200));
    } catch (const TomlInternalCheck& e) {
        throw ConfigError(name + ": expected a TOML file (the reader stopped at its check " +
                          std::string(e.what) + ")");
    }
}

// Lays the base's values under the file's own (see ConfigDocument::Parse). Nodes are moved,
// which keeps the file and line each was written at.
void MergeBase(toml::table& own, toml::table&& base, const std::string& path,
               const std::string& file) {
    for (auto&& [k, b] : base) {
        const std::string key = Join(path, k.str());
        toml::node* o = own.get(k);
        // A key the file does not have is taken over from the base whole, with everything below
        // it.
        if (o == nullptr) {
            own.insert(k, std::move(b));
            continue;
        }
        const std::string there = " as the base has it (" + Position(file, b.source()) + ")";
        // Tables merge key by key, so both sides must be tables. One side alone being a table is
        // an error rather than a replacement, since it would drop or hide a whole part of the
        // platform.
        if (b.is_table() || o->is_table()) {
            if (!b.is_table() || !o->is_table()) {
                FailAt(*o, file, key, (b.is_table() ? "a table" : "no table") + there);
            }
            MergeBase(*o->as_table(), std::move(*b.as_table()), key, file);
        } else if (b.is_array_of_tables()) {
            // as_array gives null when the file's own value is no array, which is refused just
            // like an array of plain values.
            toml::array* a = o->as_array();
            if (a == nullptr || (!a->empty() && !a->is_array_of_tables())) {
                FailAt(*o, file, key, "an array of tables ([[" + key + "]])" + there);
            }
            if (!a->empty()) { // an empty array leaves none of the base's tables
                size_t at = 0;
                for (auto& e : *b.as_array()) {
                    // The base's tables go in front of the file's own in their original order: a
                    // base with b0 and b1 under a file with o0 gives b0, b1, o0.
                    a->insert(a->cbegin() + ptrdiff_t(at++), std::move(e));
                }
            }
        }
        // Any other value of the file's own replaces the base's.
    }
}

// Where a file's base text comes from and what identifies it in a chain.
struct BaseFile {
    std::string name, identity, text;
};

std::string Identity(const std::string& path) {
    std::error_code ec;
    // canonical resolves symbolic links and "..", so two spellings of one file compare equal in
    // the search for cycles. It fails for a name that is no existing file, and such a name is then
    // compared as text, with a prefix that sets it apart from canonical paths.
    const std::filesystem::path p = std::filesystem::canonical(path, ec);
    return ec ? "name:" + path : p.string();
}

// What the first file of a chain says of its base.
struct OwnBase {
    // Filled for the first file only; LoadChain passes null for the bases below it.
    std::string base;
    std::vector<std::string> replaced;
};

// Lays the file's own table over its base's merged one: the parts `replace` names leave the
// base first, then the tables merge key by key (MergeBase).
toml::table LayOver(toml::table own, toml::table merged, const std::string& name,
                    OwnBase* own_base) {
    // Replacement works on the merged base before the merge: once a named part is gone, the file's
    // own tables of that name stand alone and are not joined with the base's.
    const toml::node* replaceKey = own.get("replace");
    if (replaceKey != nullptr) {
        const toml::array* names = replaceKey->as_array();
        if (names == nullptr) {
            FailAt(*replaceKey, name, "replace",
                   "an array of names of tables, such as [\"cpu.mtrr.slot\"]");
        }
        for (auto& e : *names) {
            const std::optional<std::string> part = e.value_exact<std::string>();
            // The table that holds the named part, and the part's own key.
            toml::table* holder = &merged;
            std::string last;
            // Walks the dotted name one part at a time. For "cpu.mtrr.slot" the holder moves from
            // the root to cpu and then to mtrr, and last ends as "slot". A step that is missing or
            // is no table makes the holder null and ends the walk. An entry that is not a string
            // skips the loop.
            for (size_t from = 0; part && holder != nullptr;) {
                const size_t dot = part->find('.', from);
                last =
                    part->substr(from, dot == std::string::npos ? std::string::npos : dot - from);
                if (dot == std::string::npos) {
                    break;
                }
                toml::node* n = holder->get(last);
                holder = n != nullptr ? n->as_table() : nullptr;
                from = dot + 1;
            }
            const toml::node* target = holder != nullptr ? holder->get(last) : nullptr;
            // Because a part is erased as soon as it is accepted, naming it twice, or naming
            // something inside a part already taken out, fails here as well.
            if (!part || target == nullptr ||
                !(target->is_table() || target->is_array_of_tables())) {
                FailAt(e, name, "replace",
                       "names of tables or arrays of tables of the base (" +
                           (part ? "'" + ShownKey(*part) + "'" : std::string("this")) +
                           " is not one there)");
            }
            holder->erase(last);
            if (own_base != nullptr) {
                own_base->replaced.push_back(*part);
            }
        }
    }
    // Both keys direct the loading and are no settings. Left in, they would be refused as unknown
    // by CheckAllKeysUsed, as no section reads them.
    own.erase("base");
    own.erase("replace");
    MergeBase(own, std::move(merged), "", name);
    return own;
}

// A file and the bases below it, merged into one table.
toml::table LoadChain(ConfigDocument& doc, std::string_view text, const std::string& name,
                      PlatformBases bases, std::vector<std::pair<std::string, std::string>>& chain,
                      OwnBase* own_base) {
    // Recursive: the base is loaded and merged with its own bases first, then this file is laid
    // over the result. The chain holds the files from the first one down to this one.
    toml::table own = ParseOne(text, name);
    // Recorded here because the loader reads these two keys straight from the table, past
    // ConfigSection, which records the others.
    doc.RecordLookup("base");
    doc.RecordLookup("replace");
    const toml::node* baseKey = own.get("base");
    const toml::node* replaceKey = own.get("replace");
    if (baseKey == nullptr) {
        if (replaceKey != nullptr) {
            FailAt(*replaceKey, name, "replace",
                   "a file with a base (it names parts of the base that this file states whole)");
        }
        return own;
    }
    const std::optional<std::string> wanted = baseKey->value_exact<std::string>();
    if (!wanted || wanted->empty()) {
        FailAt(*baseKey, name, "base", "\"default\" or the path of a platform file");
    }
    BaseFile base;
    if (*wanted == "default") {
        base = {DefaultPlatformName, "default", DefaultPlatformText()};
    } else if (bases == PlatformBases::DefaultOnly) {
        FailAt(*baseKey, name, "base", "\"default\" (this input may name no other file)");
    } else {
        const std::filesystem::path given(*wanted);
        // A relative path starts from the directory of the file that names it, not from the
        // working directory: "../common.toml" in boards/a.toml becomes common.toml.
        base.name =
            (given.is_absolute() ? given : std::filesystem::path(name).parent_path() / given)
                .lexically_normal()
                .string();
        try {
            base.text = ReadPlatformFile(base.name);
        } catch (const ConfigError& e) {
            // Adds the place of the base key in front, so the message says which file asked for
            // the one that could not be read.
            throw ConfigError(Position(name, baseKey->source()) + ": field 'base': " + e.what());
        }
        base.identity = Identity(base.name);
    }
    // Compares identities, not names, and covers the first file as well as the bases in progress.
    // Without it a file that is its own base would recurse until the limit below stopped it with a
    // less helpful message.
    for (auto& [n, id] : chain) {
        if (id == base.identity) {
            std::string cycle;
            for (auto& link : chain) {
                cycle += link.first + " -> ";
            }
            FailAt(*baseKey, name, "base",
                   "a base that does not lead back to a file of the chain (" + cycle + base.name +
                       ")");
        }
    }
    // The chain counts the first file too. With a limit of 3, sizes 1, 2 and 3 let another base in
    // and size 4 is refused, which makes three bases at most.
    if (chain.size() > MaxPlatformFileBases) {
        FailAt(*baseKey, name, "base",
               "a chain of at most " + std::to_string(MaxPlatformFileBases) + " bases");
    }
    // Pushed for the time of the recursion and popped after it. If loading throws, the entry
    // stays, which does no harm because the chain belongs to a Parse call that fails with it.
    chain.emplace_back(base.name, base.identity);
    toml::table merged = LoadChain(doc, base.text, base.name, bases, chain, nullptr);
    if (own_base != nullptr) {
        own_base->base = *wanted;
    }
    chain.pop_back();

    return LayOver(std::move(own), std::move(merged), name, own_base);
}
} // namespace

// A null table stands for a section the file does not have. Lookups in it find nothing, so the
// optional getters return their defaults and callers need no special case.
ConfigSection::ConfigSection(ConfigDocument* doc, const void* table, std::string path)
    : doc_(doc), table_(table), path_(std::move(path)) {}

// Notes the name in a general form by cutting out the array indexes: key "base" in
// "cpu.mtrr.slot[2]" is recorded as "cpu.mtrr.slot.base". After Keys() the section's keys are data
// rather than known names, and nothing is recorded.
void ConfigSection::Record(std::string_view key) const {
    if (freeForm_) {
        return;
    }
    std::string name = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    for (size_t open; (open = name.find('[')) != std::string::npos;) {
        name.erase(open, name.find(']', open) - open + 1);
    }
    doc_->RecordLookup(name);
}

// The getters go through here, so the name is recorded even when the key is absent, and a key that
// is present counts as used before its type has been checked.
const void* ConfigSection::Get(std::string_view key) const {
    Record(key);
    if (table_ == nullptr) {
        return nullptr;
    }
    const toml::node* n = AsTable(table_)->get(key);
    if (n != nullptr) {
        doc_->MarkUsed(n);
    }
    return n;
}

// Does not mark the key as used: one that is only tested for and not read is still refused by
// CheckAllKeysUsed.
bool ConfigSection::Has(std::string_view key) const {
    Record(key);
    return table_ != nullptr && AsTable(table_)->get(key) != nullptr;
}

// Falls back from the key's position to that of its table, and then to the file name, so a message
// about a missing key still points near the right place.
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

void ConfigSection::Warn(std::string_view key, std::string_view what) const {
    doc_->AddWarning(Where(key) + ": field '" + Join(path_, key) + "': " + std::string(what));
}

std::optional<uint64_t> ConfigSection::OptionalUint(std::string_view key, uint64_t max) const {
    const toml::node* n = AsNode(Get(key));
    if (n == nullptr) {
        return std::nullopt;
    }
    auto v = n->value_exact<int64_t>();
    // TOML integers are signed, so the sign is tested before the conversion: -1 would turn into
    // 0xFFFFFFFFFFFFFFFF and pass when max is that large. value_exact also turns down floats and
    // booleans.
    if (!v || *v < 0 || uint64_t(*v) > max) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "an integer from 0 to 0x%llX", (unsigned long long)max);
        Fail(key, buf);
    }
    return uint64_t(*v);
}

// The default is returned without a test against max.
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
    // The default goes through the same test as a value from the file, so it has to be one of the
    // choices.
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
    // A missing key and an empty array both give an empty vector; a caller that must tell them
    // apart needs Has.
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
        // A missing table gives an empty section that still knows its path, so lookups in it are
        // recorded and errors name the full field.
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
        // The index goes into the path for messages, as in "slot[0]"; Record removes it again.
        out.emplace_back(doc_, e.as_table(), Join(path_, key) + "[" + std::to_string(i++) + "]");
    }
    return out;
}

std::vector<std::string> ConfigSection::Keys() const {
    // Set on this object alone and from this call on. The keys returned are not marked as used, so
    // the caller has to read each of them or CheckAllKeysUsed will refuse them.
    freeForm_ = true;
    std::vector<std::string> out;
    if (table_ != nullptr) {
        for (auto&& [k, v] : *AsTable(table_)) {
            out.emplace_back(k.str());
        }
    }
    return out;
}

std::unique_ptr<ConfigDocument> ConfigDocument::Parse(std::string_view text, std::string fileName,
                                                      PlatformBases bases) {
    std::unique_ptr<ConfigDocument> doc(new ConfigDocument());
    doc->fileName_ = fileName;
    // The chain starts with the document itself, so a base that leads back to it is found as a
    // cycle.
    std::vector<std::pair<std::string, std::string>> chain = {{fileName, Identity(fileName)}};
    OwnBase own;
    doc->table_ =
        std::make_shared<toml::table>(LoadChain(*doc, text, fileName, bases, chain, &own));
    doc->baseName_ = own.base;
    doc->replaced_ = own.replaced;
    return doc;
}

std::unique_ptr<ConfigDocument> ConfigDocument::ParseOver(const ConfigDocument& base,
                                                          std::string_view overlay,
                                                          std::string overlayName) {
    std::unique_ptr<ConfigDocument> doc(new ConfigDocument());
    doc->fileName_ = overlayName;
    toml::table own = ParseOne(overlay, overlayName);
    // A base key would ask for a second base besides the document given. "replace" is allowed and
    // names parts of that document.
    if (const toml::node* b = own.get("base")) {
        FailAt(*b, overlayName, "base", "no base (an overlay is laid over the document given)");
    }
    doc->RecordLookup("base");
    doc->RecordLookup("replace");
    OwnBase ownBase;
    // Dereferencing the base's table passes a copy to LayOver, so the base document stays as it
    // was and can serve for further overlays. The copied nodes lose their positions, a case
    // Position handles.
    doc->table_ = std::make_shared<toml::table>(
        LayOver(std::move(own), *static_cast<const toml::table*>(base.table_.get()), overlayName,
                &ownBase));
    doc->baseName_ = base.fileName_;
    doc->replaced_ = ownBase.replaced;
    return doc;
}

std::optional<uint64_t> ParseKeyNumber(std::string_view key, uint64_t max) {
    // strtoull by itself would accept leading blanks and a sign, so the first character must be a
    // digit.
    if (key.empty() || key[0] < '0' || key[0] > '9') {
        return std::nullopt;
    }
    const std::string text(key);
    char* end = nullptr;
    errno = 0;
    // Base 0 goes by the prefix: "0x10" is 16, "010" is octal 8 and "10" is 10.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // The pointer comparison catches a zero byte inside the key, where *end alone would look like
    // the end of the text. errno reports a number too large for 64 bits.
    if (errno != 0 || *end != '\0' || end != text.c_str() + text.size() || v > max) {
        return std::nullopt;
    }
    return uint64_t(v);
}

std::string ShownKey(std::string_view key, size_t limit) {
    if (key.size() <= limit) {
        return std::string(key);
    }
    size_t cut = limit;
    // key[cut] is the first byte left out. With a limit of 4, the five bytes of "abcé" would be
    // cut inside the é; its second byte is a continuation byte, so cut moves to 3 and the result
    // is "abc... (5 bytes)".
    while (cut > 0 && (uint8_t(key[cut]) & 0xC0) == 0x80) {
        --cut; // not inside a UTF-8 sequence
    }
    return std::string(key.substr(0, cut)) + "... (" + std::to_string(key.size()) + " bytes)";
}

std::string ReadPlatformFile(const std::string& path) {
    hostio::FileRead r = hostio::ReadRegularFile(path, MaxPlatformFileBytes);
    switch (r.failure) {
    case hostio::ReadFailure::None:
        break;
    case hostio::ReadFailure::Open:
        throw ConfigError(path + ": cannot open the platform file (" + std::strerror(r.error) +
                          ")");
    case hostio::ReadFailure::NotRegular:
        throw ConfigError(path + ": expected a regular platform file, found " +
                          hostio::FileTypeName(r.mode));
    // Screen applies the same limit again, because a text handed straight to Parse does not pass
    // through here.
    case hostio::ReadFailure::TooLarge:
        throw ConfigError(path + ": " + std::to_string(r.size) +
                          " bytes: expected a platform file of at most " +
                          std::to_string(MaxPlatformFileBytes) + " bytes");
    case hostio::ReadFailure::Shrank:
        throw ConfigError(path + ": cannot read the platform file (it shrank while it was read)");
    case hostio::ReadFailure::Stat:
    case hostio::ReadFailure::Read:
        throw ConfigError(path + ": cannot read the platform file (" + std::strerror(r.error) +
                          ")");
    }
    return std::string(r.bytes.begin(), r.bytes.end());
}

ConfigDocument::~ConfigDocument() = default;

ConfigSection ConfigDocument::Root() {
    // The section holds plain pointers to the document and its table, so it must not outlive the
    // document.
    return ConfigSection(this, table_.get(), "");
}

namespace {
void CheckUsed(const ConfigDocument& doc, const std::set<const void*>& used, const toml::table& t,
               const std::string& path) {
    for (auto&& [k, v] : t) {
        const std::string p = Join(path, k.str());
        // Compares node addresses with those Get marked. A table that was not read is reported
        // itself, before the keys inside it are looked at; the first unread key ends the check.
        if (!used.count(&v)) {
            const toml::source_region& r = v.source();
            // Nodes without a path, such as those copied from an overlay's base, take the general
            // message further down.
            if (r.path && *r.path != doc.fileName()) {
                // Written in a base, and left unread by this file's own settings (a part
                // switched off, for one).
                const std::string part = path.substr(0, path.find('['));
                // The hint names the path up to its first '[', because replace takes a whole array
                // of tables and not one of its elements. For a key in "cpu.mtrr.slot[0]" it
                // suggests "cpu.mtrr.slot".
                throw ConfigError(Position(doc.fileName(), r) + ": field '" + p +
                                  "': not read with the settings of " + doc.fileName() +
                                  " (it comes from its base" +
                                  (part.empty()
                                       ? std::string(")")
                                       : "; replace = [\"" + part + "\"] there leaves the base's " +
                                             part + " out)"));
            }
            throw ConfigError(Position(doc.fileName(), r) + ": field '" + p +
                              "': unknown field (no part of the platform reads it)");
        }
        // Only tables, and tables inside arrays, are descended into; reading an array of plain
        // values marks it as a whole.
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

namespace {
// Flattens the tree into one setting per leaf, with paths such as "cpu.mtrr.slot[0].base". An
// array of plain values is one leaf, and so is an empty array, which does not count as an array of
// tables. An empty table adds nothing.
void AddSettings(const toml::node& n, const std::string& key, const std::string& file,
                 std::vector<ConfigSetting>& out) {
    if (const toml::table* t = n.as_table()) {
        for (auto&& [k, v] : *t) {
            AddSettings(v, Join(key, k.str()), file, out);
        }
    } else if (const toml::array* a = n.as_array(); a != nullptr && a->is_array_of_tables()) {
        for (size_t i = 0; i < a->size(); ++i) {
            AddSettings(*a->get(i), key + "[" + std::to_string(i) + "]", file, out);
        }
    } else {
        std::ostringstream text;
        text << toml::toml_formatter(n, toml::format_flags::none);
        const toml::source_region& r = n.source();
        // The file is the one the value was written in, which may be a base; the document's name
        // stands in when the node holds no path.
        out.push_back({key, text.str(), r.path ? *r.path : file, size_t(r.begin.line)});
    }
}
} // namespace

std::vector<ConfigSetting> ConfigDocument::Settings() const {
    std::vector<ConfigSetting> out;
    AddSettings(*AsTable(table_.get()), "", fileName_, out);
    return out;
}

} // namespace sim
