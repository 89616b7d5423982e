// A deploy run with a workflow account role reads the host's identity only when the role value
// lacks the account, assumes the role, and stores the SSM-kept private key privately.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testbed/emulator.h"
#include "testbed/fake_server.h"
#include "testbed/process.h"

using Json = nlohmann::ordered_json;

namespace {

const char* kKeyText = "-----BEGIN RSA PRIVATE KEY-----\nMIIEworkflow\n-----END RSA PRIVATE KEY-----";

class WorkflowRole : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed::moto().reset();
    Json net = testbed::boto3Json(R"(
vpc = ec2.create_vpc(CidrBlock="10.30.0.0/16")["Vpc"]["VpcId"]
def sn(cidr): return ec2.create_subnet(VpcId=vpc, CidrBlock=cidr)["Subnet"]["SubnetId"]
ssm.put_parameter(Name="/tarnwick/workflow/secrets/wf-key", Value=)" +
                                  Json(kKeyText).dump() +
                                  R"(, Type="SecureString")
out({"gw": sn("10.30.0.0/24"), "priv": sn("10.30.1.0/24")})
)");
    Json entry{{"gw_name", "gw-w"},
               {"gw_private_ip", "10.30.0.10"},
               {"gw_subnet_id", net["gw"]},
               {"gw_subnet_cidr", "10.30.0.0/24"},
               {"private_subnet_id", net["priv"]},
               {"private_subnet_cidr", "10.30.1.0/24"},
               {"private_subnet_gw_ip", "10.30.1.1"}};
    dir_.write("in.config", Json::array({entry}).dump(2));
  }

  testbed::RunResult run(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--test_config", "in.config", "--key_name", "wf-key"};
    args.insert(args.end(), extra.begin(), extra.end());
    testbed::RunOptions options;
    options.env = testbed::motoEnv();
    options.env["AWS_EC2_METADATA_DISABLED"] = std::nullopt;
    options.env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = metadata_.url();
    options.env["TARNWICK_PUBLIC_IP_URL"] = ipEcho_.url() + "/";
    options.cwd = dir_.str();
    return testbed::runProgram(TWK_PROBE_DEPLOYER, args, options);
  }

  std::vector<testbed::FakeRequest> identityReads() {
    std::vector<testbed::FakeRequest> reads;
    for (auto& r : metadata_.requests())
      if (r.path == "/latest/dynamic/instance-identity/document") reads.push_back(r);
    return reads;
  }

  testbed::TempDir dir_;
  testbed::FakeServer metadata_{testbed::FakeServer::Mode::Metadata,
                                Json{{"identity", {{"accountId", "123456789012"}, {"region", "us-east-1"}}}}};
  testbed::FakeServer ipEcho_{testbed::FakeServer::Mode::PublicIp, Json{{"ip", "203.0.113.9"}}};
};

TEST_F(WorkflowRole, ThreeFieldsNeedNoIdentityAndTheKeyFileIsPrivate) {
  auto r = run({"--workflow_account_role", "wf-role,123456789012,us-east-1", "--output_test_config", "out.config"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("- Use role arn:aws:iam::123456789012:role/wf-role for SSM access"), std::string::npos);
  EXPECT_NE(r.err.find("- Download pem key /tarnwick/workflow/secrets/wf-key from SSM"), std::string::npos);
  EXPECT_TRUE(identityReads().empty());

  EXPECT_EQ(testbed::readFile(dir_ / "wf-key"), kKeyText);  // verbatim, no line feed added
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "wf-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r.err.find("MIIEworkflow"), std::string::npos) << "the key reached the console";
}

TEST_F(WorkflowRole, TwoFieldsTakeAccountAndRegionFromTheInstanceIdentity) {
  auto r = run({"--workflow_account_role", "wf-role,999999999999", "--output_test_config", "out.config"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("- Use role arn:aws:iam::123456789012:role/wf-role for SSM access"), std::string::npos);
  ASSERT_EQ(identityReads().size(), 1u);
  EXPECT_FALSE(identityReads()[0].header("x-aws-ec2-metadata-token").empty()) << "IMDSv2 token not sent";
}

TEST_F(WorkflowRole, UnreadableIdentityEndsTheRunWithStatusOne) {
  metadata_.setFixture(Json{{"tokenStatus", 403}, {"requireToken", true}});
  auto r = run({"--workflow_account_role", "wf-role", "--output_test_config", "out.config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  **Error** failed to deduce workflow account number from meta data"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.config"));
}

TEST_F(WorkflowRole, RevertNeitherReadsTheIdentityNorDownloadsTheKey) {
  auto r = run({"--workflow_account_role", "wf-role", "--revert"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(metadata_.requests().empty());
  EXPECT_EQ(r.err.find("Download pem key"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wf-key"));
}

}  // namespace
