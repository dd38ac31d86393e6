#include "observability/client_software_class.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(ClientSoftwareClass, TheOpeningWordDecides) {
  using C = ClientSoftwareClass;
  const std::vector<std::pair<std::string, C>> cases = {
      {"", C::Other},
      {"     ", C::Other},
      {"napcha", C::Other},
      {"napchan", C::Napchan},
      {"NapChan", C::Napchan},
      {"NAPCHAN 2.1", C::Napchan},
      {"napchan-beta", C::Napchan},
      {"Tessilo-Go 1.4", C::Tessilo},
      {"TESSILO", C::Tessilo},
      {"tessilo_go_vqs1", C::Tessilo},
      {"\tNapChan", C::Napchan},
      {"\nNapChan", C::Napchan},
      {"   NapChan", C::Napchan},
      {"\xE2\x98\x85NapChan", C::Napchan},         // a leading star
      {"\xE3\x80\x80NapChan", C::Napchan},         // an ideographic space
      {"Nap Chan", C::Other},
      {"xnapchan", C::Other},
      {"my napchan", C::Other},
      {"\xEF\xBC\xAE\xEF\xBD\x81\xEF\xBD\x90\xEF\xBD\x83\xEF\xBD\x88\xEF\xBD\x81\xEF\xBD\x8E",
       C::Other},                                   // full-width NapChan
      {"nap\xC3\xA7han", C::Other},                 // c with cedilla
      {"napchan" + std::string(5000, 'z'), C::Napchan},
      {"client 1.0", C::Other},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(classify_client_software(text), expected) << text;
  }
}

TEST(ClientSoftwareClass, PrintableMappingKeepsOneBytePerCharacter) {
  EXPECT_EQ(map_to_printable_ascii("a\tb\xC3\xA9\xE3\x81\x82~\x7F"), "a b  ~ ");
}

} // namespace
} // namespace kestrum
