#include "documents/settings_keys.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

// The rules of the settings keys' table, checked when it builds (in this one file, so
// that the files that include the table do not check it again).

namespace kestrum {
namespace {

struct KeyFacts {
  std::string_view page;
  std::string_view name;
  std::string_view stored;
  std::size_t stored_at = 0;
  bool ranged = false;
  bool switch_with_range = false;
  bool own_cell_fits = true;
  bool member_of_its_own = true;
};

template <class T>
constexpr bool kFitsAFlagCell =
    std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_enum_v<T>;

template <std::size_t Row>
consteval KeyFacts facts_of_row() {
  constexpr auto& key = std::get<Row>(kSettingsKeys);
  using T = typename MemberOf<decltype(key.value)>::Member;
  return {key.page,
          key.name,
          key.stored,
          key.stored_at,
          key.range != kAnyValue,
          std::is_same_v<T, bool> && key.range != kAnyValue,
          key.applies != KeyApplies::OwnCell || kFitsAFlagCell<T>,
          settings_key_index<key.value>() == Row};
}

consteval std::array<KeyFacts, kSettingsKeyCount> key_facts() {
  return []<std::size_t... Row>(std::index_sequence<Row...>) {
    return std::array<KeyFacts, kSettingsKeyCount>{facts_of_row<Row>()...};
  }(std::make_index_sequence<kSettingsKeyCount>{});
}

// The number of members of an aggregate: the most initialisers it takes.
struct AnyMember {
  template <class T>
  operator T() const; // declared only: named in unevaluated tests alone
};
template <class T, std::size_t... I>
consteval bool takes_initialisers(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyMember{})...}; };
}
template <class T, std::size_t N = 0>
consteval std::size_t member_count() {
  if constexpr (takes_initialisers<T>(std::make_index_sequence<N + 1>{})) {
    return member_count<T, N + 1>();
  } else {
    return N;
  }
}

constexpr auto kFacts = key_facts();

consteval bool every_page_is_a_row() {
  return std::ranges::all_of(kFacts, [](const KeyFacts& key) {
    return std::ranges::any_of(kSettingsPages,
                               [&](const SettingsPage& page) { return page.path == key.page; });
  });
}

consteval bool no_two_alike() {
  for (std::size_t i = 0; i < kFacts.size(); ++i) {
    for (std::size_t j = i + 1; j < kFacts.size(); ++j) {
      const KeyFacts& a = kFacts[i];
      const KeyFacts& b = kFacts[j];
      if (a.stored_at == b.stored_at || a.stored == b.stored ||
          (a.page == b.page && a.name == b.name)) {
        return false;
      }
    }
  }
  return true;
}

// A page's keys follow each other, in the order of the pages.
consteval bool pages_in_order() {
  std::size_t page = 0;
  for (const KeyFacts& key : kFacts) {
    while (page < kSettingsPages.size() && kSettingsPages[page].path != key.page) {
      ++page;
    }
    if (page == kSettingsPages.size()) {
      return false;
    }
  }
  return true;
}

// A page with a key that has a range says how it refuses a value outside it, and a
// page without one has no refusal.
consteval bool refusals_match_ranges() {
  return std::ranges::all_of(kSettingsPages, [](const SettingsPage& page) {
    const bool ranged = std::ranges::any_of(
        kFacts, [&](const KeyFacts& key) { return key.page == page.path && key.ranged; });
    return ranged == !page.refusal.empty();
  });
}

static_assert(every_page_is_a_row(), "a settings key names a page that kSettingsPages lacks");
static_assert(no_two_alike(),
              "two settings keys share a stored place, a stored key, or a name on their page");
static_assert(pages_in_order(), "the settings keys of a page are not together in page order");
static_assert(refusals_match_ranges(),
              "a page's refusal and its keys' ranges disagree (a range needs a refusal)");
static_assert(std::ranges::none_of(kFacts, &KeyFacts::switch_with_range),
              "a switch takes both values: its row has no range");
static_assert(std::ranges::all_of(kFacts, &KeyFacts::own_cell_fits),
              "a key with a cell of its own holds a switch, a whole number or a word");
static_assert(std::ranges::all_of(kFacts, &KeyFacts::member_of_its_own),
              "two settings keys hold the same member");
static_assert(member_count<SettingsKeyValues>() == kSettingsKeyCount,
              "a member of SettingsKeyValues has no row in kSettingsKeys");

} // namespace
} // namespace kestrum
