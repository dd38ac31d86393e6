#include "documents/settings_keys.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "documents/open_nap_settings.hpp"
#include "server/support/file_contents.hpp"
#include "server/support/source_tree.hpp"
#include "texts/ui_text_catalogue.hpp"
#include "json/json_words.hpp"

// Every row of the settings keys against what names the key outside the code that the
// rows drive: the stored document's key table, the page's fields and both language
// files, and the pages' rows in docs/ADMIN-API.md. A new row that one of them lacks fails
// here, naming it.

namespace kestrum {
namespace {

// The backquoted words of `text` after `from`.
std::vector<std::string> quoted_words(const std::string& text, std::string_view from) {
  std::vector<std::string> words;
  static const std::regex word("`([^`]*)`");
  const std::size_t at = text.find(from);
  if (at == std::string::npos) {
    return words;
  }
  const std::string rest = text.substr(at);
  for (std::sregex_iterator it(rest.begin(), rest.end(), word), end; it != end; ++it) {
    words.push_back((*it)[1]);
  }
  return words;
}

// The stored document's keys in table order: the accepted keys its unknown-key error
// lists, without the second key of "displayName".
std::vector<std::string> stored_keys_in_order() {
  const auto read = deserialize_runtime_document(R"({"unknownKeyOfThisTest":1})");
  EXPECT_FALSE(read.has_value());
  if (read) {
    return {};
  }
  std::vector<std::string> keys = quoted_words(error_text(read.error()), "expected one of");
  std::erase(keys, "extendedReportAlias");
  return keys;
}

TEST(SettingsKeys, EachRowIsStoredAtItsPlaceUnderItsKey) {
  const std::vector<std::string> keys = stored_keys_in_order();
  for_each_settings_key([&](auto key) {
    EXPECT_EQ(stored_key<key().value>(), key().stored);
    ASSERT_LT(key().stored_at, keys.size()) << key().stored;
    EXPECT_EQ(keys[key().stored_at], key().stored) << "place " << key().stored_at;
  });
}

// --- The page's fields (web/src/settings/settings-pages.js).

struct PageField {
  std::string name;
  std::string label;
  std::string kind;
  std::vector<std::string> options; // a select's values
};

// The bracketed text that opens at `at` ('[' or '{'), to its closing bracket.
std::string enclosed(const std::string& text, std::size_t at) {
  const char open = text[at];
  const char close = open == '[' ? ']' : '}';
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    depth += text[i] == open ? 1 : text[i] == close ? -1 : 0;
    if (depth == 0) {
      return text.substr(at, i + 1 - at);
    }
  }
  return {};
}

// The field list of `page("<path>", ...)`.
std::string page_block(const std::string& script, std::string_view path) {
  const std::size_t at = script.find("page(\"" + std::string(path) + "\", ");
  return at == std::string::npos ? std::string() : enclosed(script, script.find('[', at));
}

// The option values of the select in `text`: its [value, labelKey] pairs.
std::vector<std::string> option_values(const std::string& text) {
  static const std::regex option(R"re(\[\s*"([^"]+)",\s*"settings\.)re");
  std::vector<std::string> values;
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
    values.push_back((*it)[1]);
  }
  return values;
}

// The fields of a page's block: the page's own helpers (`on`, `number`, `text`, and a
// helper of its own that makes a select, such as `combination`) and field objects.
std::vector<PageField> page_fields(const std::string& script, const std::string& block) {
  std::vector<PageField> fields;
  static const std::regex call(R"re(\b([a-z][A-Za-z]*)\("([^"]+)", "([^"]+)"\))re");
  for (std::sregex_iterator it(block.begin(), block.end(), call), end; it != end; ++it) {
    const std::string helper = (*it)[1];
    PageField field{(*it)[2], (*it)[3], helper, {}};
    if (helper == "on") {
      field.kind = "switch";
    } else if (helper != "number" && helper != "text") {
      // A helper that makes a select: its options are in its definition.
      const std::size_t defined = script.find("const " + helper + " = ");
      const std::size_t ends = script.find("});", defined);
      if (defined != std::string::npos && ends != std::string::npos) {
        const std::string definition = script.substr(defined, ends - defined);
        const std::size_t kind = definition.find("kind: \"");
        field.kind = kind == std::string::npos
                         ? helper
                         : definition.substr(kind + 7, definition.find('"', kind + 7) - kind - 7);
        field.options = option_values(definition);
      }
    }
    fields.push_back(field);
  }
  static const std::regex object(
      R"re(\{\s*name: "([^"]+)",\s*labelKey: "([^"]+)",\s*kind: "([^"]+)")re");
  for (std::sregex_iterator it(block.begin(), block.end(), object), end; it != end; ++it) {
    fields.push_back({(*it)[1], (*it)[2], (*it)[3],
                      option_values(enclosed(block, static_cast<std::size_t>(it->position())))});
  }
  return fields;
}

// The control a key's field is: by its member's type.
template <class T>
std::string expected_kind() {
  if constexpr (std::is_same_v<T, bool>) {
    return "switch";
  } else if constexpr (std::is_enum_v<T>) {
    return "select";
  } else if constexpr (requires(T value) { value.has_value(); }) {
    return "optionalNumber";
  } else {
    return "number";
  }
}

template <class T>
std::vector<std::string> expected_options() {
  if constexpr (std::is_enum_v<T>) {
    return {JsonWords<T>::words.begin(), JsonWords<T>::words.end()};
  } else {
    return {};
  }
}

TEST(SettingsKeys, EachPageShowsAFieldForEachLabelledKeyAndNoOther) {
  const std::string script =
      testing::read_file(testing::source_file("web/src/settings/settings-pages.js"));
  ASSERT_FALSE(script.empty());
  std::vector<std::pair<std::string_view, std::string_view>> labels;
  for (const auto& [key, text] : builtin_english_ui_texts()) {
    labels.emplace_back(key, text);
  }
  for (const SettingsPage& page : kSettingsPages) {
    SCOPED_TRACE(page.path);
    const std::string block = page_block(script, page.path);
    ASSERT_FALSE(block.empty()) << "no page(\"" << page.path << "\", ...) in settings-pages.js";
    std::vector<PageField> fields = page_fields(script, block);
    for_each_settings_key([&](auto key) {
      if (key().page != page.path || key().label.empty()) {
        return;
      }
      using T = typename MemberOf<decltype(key().value)>::Member;
      const auto field = std::ranges::find(fields, std::string(key().name), &PageField::name);
      ASSERT_NE(field, fields.end()) << "no field for " << key().name;
      EXPECT_EQ(field->label, key().label) << key().name;
      EXPECT_EQ(field->kind, expected_kind<T>()) << key().name;
      EXPECT_EQ(field->options, expected_options<T>()) << key().name;
      EXPECT_TRUE(
          std::ranges::any_of(labels, [&](const auto& text) { return text.first == key().label; }))
          << key().label << " is in neither language file";
      fields.erase(field);
    });
    for (const PageField& extra : fields) {
      ADD_FAILURE() << "the field " << extra.name << " is no labelled key of the page";
    }
  }
}

// --- The pages' rows in docs/ADMIN-API.md.

std::optional<std::string> doc_line(const std::string& doc, const std::string& starts) {
  std::istringstream lines(doc);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(starts)) {
      return line;
    }
  }
  return std::nullopt;
}

TEST(SettingsKeys, TheDocumentNamesEachPagesKeysRefusalAndWhenItApplies) {
  const std::string doc = testing::read_file(testing::source_file("docs/ADMIN-API.md"));
  ASSERT_FALSE(doc.empty());
  static const std::regex quoted("\"([^\"]+)\"");
  for (const SettingsPage& page : kSettingsPages) {
    SCOPED_TRACE(page.path);
    const std::string path = "`/api/v1/admin/settings/" + std::string(page.path) + "`";
    const std::optional<std::string> read = doc_line(doc, "| GET | " + path + " | | 200 `{");
    ASSERT_TRUE(read.has_value()) << "no GET row answering a document";
    const std::string members =
        read->substr(read->find("`{") + 2, read->find("}`") - read->find("`{") - 2);
    std::vector<std::string> named;
    for (std::sregex_iterator it(members.begin(), members.end(), quoted), end; it != end; ++it) {
      named.push_back((*it)[1]);
    }
    std::vector<std::string> keys{"revision"};
    bool every_next_start = true;
    for_each_settings_key([&](auto key) {
      if (key().page == page.path) {
        keys.emplace_back(key().name);
        every_next_start = every_next_start && key().applies == KeyApplies::NextStart;
      }
    });
    EXPECT_EQ(named, keys);

    const std::optional<std::string> write = doc_line(doc, "| PUT | " + path + " |");
    ASSERT_TRUE(write.has_value()) << "no PUT row";
    if (!page.refusal.empty()) {
      EXPECT_NE(
          write->find(std::to_string(page.refusal_status) + " `" + std::string(page.refusal) + "`"),
          std::string::npos)
          << *write;
    }

    // The page, its name in the path, the "Applies" cell, then cells this test does not read.
    static const std::regex page_row(R"re(^\|[^|]*\| *`([^`]+)` *\| *([^|]*[^ |]) *\|)re");
    std::istringstream lines(doc.substr(doc.find("## Settings pages")));
    bool found = false;
    for (std::string line; std::getline(lines, line) && !found;) {
      std::smatch match;
      if (std::regex_search(line, match, page_row) && match[1].str() == page.path) {
        found = true;
        EXPECT_TRUE(
            std::string(match[2]).starts_with(every_next_start ? "at the next start" : "at once"))
            << match[2];
      }
    }
    EXPECT_TRUE(found) << "no row in the Settings pages table";
  }
}

} // namespace
} // namespace kestrum
