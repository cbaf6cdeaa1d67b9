#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "taviscor/protocol/helper.hpp"

namespace taviscor::protocol {
namespace {

struct WireCase {
  HelperCommand command;
  std::string wire;
};

// Every variant in wire order, with the exact bytes the desktop application
// writes for it.
std::vector<WireCase> every_variant() {
  return {
      {BlockQuic{}, R"("BlockQuic")"},
      {UnblockQuic{}, R"("UnblockQuic")"},
      {SetProxy{"Wi-Fi", "127.0.0.1", "8080", true, "/Users/a/Library/Logs"},
       R"({"SetProxy":{"service":"Wi-Fi","host":"127.0.0.1","port":"8080","enable":true,"app_log_dir":"/Users/a/Library/Logs"}})"},
      {ReloadNetwork{}, R"("ReloadNetwork")"},
      {KillOrphaned{}, R"("KillOrphaned")"},
      {InstallCert{{0, 45, 255}}, R"({"InstallCert":[0,45,255]})"},
      {StartExtensionProxy{std::nullopt}, R"({"StartExtensionProxy":{"monitoring_socket_path":null}})"},
      {StopExtensionProxy{}, R"("StopExtensionProxy")"},
      {Ping{}, R"("Ping")"},
      {ResolveApp{65535}, R"({"ResolveApp":65535})"},
      {KillStates{}, R"("KillStates")"},
      {StoreRendezvousSecret{"s\"e\\c\nr\u00e9t"}, R"({"StoreRendezvousSecret":"s\"e\\c\nrét"})"},
      {GetRendezvousSecret{}, R"("GetRendezvousSecret")"},
      {DeleteRendezvousSecret{}, R"("DeleteRendezvousSecret")"},
      {ConfigureNodeCa{"/tmp/ca.pem"}, R"({"ConfigureNodeCa":"/tmp/ca.pem"})"},
      {RemoveNodeCa{"/tmp/ca.pem"}, R"({"RemoveNodeCa":"/tmp/ca.pem"})"},
      {ConfigurePythonCa{"/tmp/ca.pem"}, R"({"ConfigurePythonCa":"/tmp/ca.pem"})"},
      {RemovePythonCa{"/tmp/ca.pem"}, R"({"RemovePythonCa":"/tmp/ca.pem"})"},
      {RemoveCert{"x"}, R"({"RemoveCert":"x"})"},
      {GetVersion{}, R"("GetVersion")"},
  };
}

TEST(HelperProtocol, EveryVariantRoundTripsWithItsExactBytes) {
  const auto cases = every_variant();
  ASSERT_EQ(cases.size(), helper_command_count);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].wire);
    EXPECT_EQ(cases[i].command.index(), i);
    EXPECT_EQ(encode_command(cases[i].command), cases[i].wire);
    auto decoded = decode_command(cases[i].wire);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(encode_command(*decoded), cases[i].wire);
  }
  EXPECT_EQ(encode_command(Ping{}).size(), 6U);
  EXPECT_EQ(encode_command(SetProxy{"Wi-Fi", "h", "1", false, std::nullopt}),
            R"({"SetProxy":{"service":"Wi-Fi","host":"h","port":"1","enable":false,"app_log_dir":null}})");
}

TEST(HelperProtocol, AcceptsTheOtherFormsAReaderKeeps) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {" { \"Ping\" : null }\n", R"("Ping")"},
      {R"({"SetProxy":{"enable":false,"port":"1","host":"h","service":"s"}})",
       R"({"SetProxy":{"service":"s","host":"h","port":"1","enable":false,"app_log_dir":null}})"},
      {R"({"SetProxy":{"service":"s","host":"h","port":"1","enable":true,"app_log_dir":null,"x":[[[[{"a":[1]}]]]]}})",
       R"({"SetProxy":{"service":"s","host":"h","port":"1","enable":true,"app_log_dir":null}})"},
      {R"({"SetProxy":["s","h","1",true,null]})",
       R"({"SetProxy":{"service":"s","host":"h","port":"1","enable":true,"app_log_dir":null}})"},
      {R"({"StartExtensionProxy":["/m.sock"]})",
       R"({"StartExtensionProxy":{"monitoring_socket_path":"/m.sock"}})"},
      {R"({"StartExtensionProxy":{}})", R"({"StartExtensionProxy":{"monitoring_socket_path":null}})"},
      {R"({"InstallCert":[]})", R"({"InstallCert":[]})"},
      {R"({"ResolveApp":0})", R"({"ResolveApp":0})"},
      {R"({"RemoveCert":"\ud83d\ude00\u0041"})",
       "{\"RemoveCert\":\"\xF0\x9F\x98\x80"
       "A\"}"},
  };
  for (const auto& [input, wire] : accepted) {
    SCOPED_TRACE(input);
    auto decoded = decode_command(input);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(encode_command(*decoded), wire);
  }
}

// An unknown member is skipped whatever its value, nested to any depth; the
// fields themselves, and the rest of the command, keep the depth limit.
TEST(HelperProtocol, AnUnknownMemberMayBeNestedToAnyDepth) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + "{\"k\":1}" + std::string(depth, ']');
  };
  const std::string deep = nested(5000);
  auto set_proxy = decode_command(R"({"SetProxy":{"service":"s","x":)" + deep +
                                  R"(,"host":"h","port":"1","enable":true}})");
  ASSERT_TRUE(set_proxy.has_value()) << set_proxy.error().message;
  EXPECT_EQ(encode_command(*set_proxy),
            R"({"SetProxy":{"service":"s","host":"h","port":"1","enable":true,"app_log_dir":null}})");
  auto extension =
      decode_command(R"({"StartExtensionProxy":{"y":)" + deep + R"(,"monitoring_socket_path":"/m"}})");
  ASSERT_TRUE(extension.has_value()) << extension.error().message;
  EXPECT_EQ(encode_command(*extension), R"({"StartExtensionProxy":{"monitoring_socket_path":"/m"}})");

  for (const std::string& refused : std::vector<std::string>{
           R"({"SetProxy":{"service":)" + deep + R"(,"host":"h","port":"1","enable":true}})",
           R"({"SetProxy":["s","h","1",true,)" + deep + "]}",
           R"({"InstallCert":)" + deep + "}",
           R"({"Ping":null,"x":)" + deep + "}",
           // Skipped members still count as given: twice is an error.
           R"({"SetProxy":{"service":"s","host":"h","port":"1","enable":true,"x":1,"x":[]}})",
           // And what is skipped must still be JSON.
           R"({"SetProxy":{"service":"s","host":"h","port":"1","enable":true,"x":[[}]]}})",
       }) {
    SCOPED_TRACE(refused.substr(0, 60));
    EXPECT_FALSE(decode_command(refused).has_value());
  }
}

TEST(HelperProtocol, RefusesMalformedCommands) {
  const std::vector<std::string> refused = {
      R"("Pong")",
      R"({"Ping":{}})",
      R"("SetProxy")",
      R"("ResolveApp")",
      R"({"SetProxy":{"service":"s","host":"h","port":8080,"enable":true}})",
      R"({"SetProxy":{"service":"s","host":"h","host":"g","port":"1","enable":true}})",
      R"({"SetProxy":{"service":"s","host":"h","port":"1"}})",
      R"({"SetProxy":{"service":"s","host":"h","port":"1","enable":"yes"}})",
      R"({"SetProxy":["s","h","1",true]})",
      R"({"ResolveApp":65536})",
      R"({"ResolveApp":-1})",
      R"({"ResolveApp":1.5})",
      R"({"ResolveApp":1e2})",
      R"({"InstallCert":[1,256]})",
      R"({"InstallCert":"AAEC"})",
      R"({"Ping":null,"GetVersion":null})",
      R"({})",
      R"({"StoreRendezvousSecret":7})",
      R"({"StoreRendezvousSecret":"\ud83d"})",
      R"({"Ping":null)",
      R"("Ping" "Ping")",
      "\"\xFF\"",
      "",
      "[\"Ping\"]",
  };
  for (const auto& input : refused) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(decode_command(input).has_value());
  }
  EXPECT_FALSE(
      decode_command("{\"RemoveCert\":\"" + std::string(max_helper_message_bytes, 'a') + "\"}").has_value());
}

TEST(HelperProtocol, RepliesRoundTrip) {
  EXPECT_EQ(encode_response(HelperResponse::success("Pong")), R"({"Success":"Pong"})");
  EXPECT_EQ(encode_response(HelperResponse::error("Failed: \"x\"")), R"({"Error":"Failed: \"x\""})");
  EXPECT_EQ(decode_response(R"({"Error":"no"})"), HelperResponse::error("no"));
  EXPECT_EQ(decode_response(R"( {"Success":"0.1.6"} )"), HelperResponse::success("0.1.6"));
  for (const std::string bad :
       {R"({"Ok":"x"})", R"({"Success":1})", R"("Success")", R"({"Success":"a","Error":"b"})"}) {
    EXPECT_FALSE(decode_response(bad).has_value()) << bad;
  }
}

TEST(HelperProtocol, FrameEndsAtTheFirstValue) {
  struct Case {
    std::string buffered;
    FrameScan::State state;
    std::size_t end;
  };
  const std::vector<Case> cases = {
      {R"("Ping""GetVersion")", FrameScan::State::complete, 6},
      {R"( {"RemoveCert":"}{\"}"} trailing)", FrameScan::State::complete, 23},
      {R"({"SetProxy":["a",{"b":[]}]}{)", FrameScan::State::complete, 27},
      {R"({"Ping":)", FrameScan::State::need_more, 0},
      {R"("Pi)", FrameScan::State::need_more, 0},
      {"  \n", FrameScan::State::need_more, 0},
      {"7", FrameScan::State::invalid, 0},
      {"[1]", FrameScan::State::invalid, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffered);
    const FrameScan scan = scan_frame(c.buffered);
    EXPECT_EQ(scan.state, c.state);
    EXPECT_EQ(scan.end, c.end);
  }
  EXPECT_EQ(describe_command(StoreRendezvousSecret{"hunter2"}).find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace taviscor::protocol
