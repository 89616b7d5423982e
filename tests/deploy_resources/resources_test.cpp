// Deployment resources against recording fakes: the requests as sent (members and their order),
// the messages, dry runs, and which failures are logged, passed on or end the process.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "testbed/fakes.h"
#include "ip_echo.h"
#include "testbed/process.h"
#include "tarnwick_testlibs/bin/core/AppExitStatus.h"
#include "tarnwick_testlibs/bin/core/Globals.h"
#include "tarnwick_testlibs/bin/probe_deployer.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::probe_deployer;
using deploy_resources::Captured;
using logging::ERROR;
using logging::INFO;
using testbed::serviceError;

namespace {

std::vector<std::string> keysOf(const Doc& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

int modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class Resources : public ::testing::Test {
 protected:
  void SetUp() override { Globals::dry_run = false; }
  testbed::FakeEc2 ec2;
  testbed::FakeIam iam;
  Args args;
  Captured log{kLogger};
};

// ---- security groups

class SecurityGroups : public Resources {
 protected:
  deploy_resources::IpEcho ipService{R"({"ip":"203.0.113.7"})"};
  testbed::ScopedEnv env{{"TARNWICK_PUBLIC_IP_URL", ipService.url()}};
};

TEST_F(SecurityGroups, ExistingGroupIsReusedWithoutAddressLookupOrCreation) {
  ec2.answer("DescribeSecurityGroups", {{"SecurityGroups", {{{"GroupId", "sg-1"}}, {{"GroupId", "sg-2"}}}}});
  EXPECT_EQ(createSG(ec2, "vpc-1", args), "sg-1");
  EXPECT_EQ(ec2.operations(), std::vector<std::string>{"DescribeSecurityGroups"});
  EXPECT_EQ(ec2.params("DescribeSecurityGroups").dump(),
            R"({"Filters":[{"Name":"vpc-id","Values":["vpc-1"]},{"Name":"group-name","Values":["tarnwick-test-ec2-sg"]}]})");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"- Reuse existing SG tarnwick-test-ec2-sg sg-1 in vpc-1"});
  EXPECT_TRUE(ipService.requestLines().empty());
}

TEST_F(SecurityGroups, NewGroupAdmitsSshFromTheHostAddressOnly) {
  ec2.answer("CreateSecurityGroup", {{"GroupId", "sg-9"}});
  args.set("tag_resource", "Owner,qa,Team,net");
  EXPECT_EQ(createSG(ec2, "vpc-1", args), "sg-9");

  const Doc create = ec2.params("CreateSecurityGroup");
  EXPECT_EQ(keysOf(create), (std::vector<std::string>{"Description", "GroupName", "VpcId", "TagSpecifications"}));
  EXPECT_EQ(create["TagSpecifications"].dump(),
            R"([{"ResourceType":"security-group","Tags":[{"Key":"Name","Value":"tarnwick-test-ec2-sg"},)"
            R"({"Key":"Owner","Value":"qa"},{"Key":"Team","Value":"net"}]}])");
  EXPECT_EQ(ec2.params("AuthorizeSecurityGroupIngress").dump(),
            R"({"GroupId":"sg-9","IpPermissions":[{"FromPort":22,"IpProtocol":"tcp","IpRanges":[{"CidrIp":"203.0.113.7/32",)"
            R"("Description":"SSH access from the workflow engine"}],"ToPort":22}]})");
  EXPECT_EQ(ipService.requestLines(), std::vector<std::string>{"GET /?format=json HTTP/1.1"});
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"- Create SG tarnwick-test-ec2-sg in vpc-1", "  sg-9"}));
}

TEST_F(SecurityGroups, DryRunStillAsksForTheAddressButCreatesNothing) {
  args.setFlag("dry_run");
  EXPECT_EQ(createSG(ec2, "vpc-1", args), std::nullopt);
  EXPECT_EQ(ec2.operations(), std::vector<std::string>{"DescribeSecurityGroups"});
  EXPECT_EQ(ipService.requestLines().size(), 1u);
}

TEST_F(SecurityGroups, PrivateInterfaceGroupAdmitsEverythingWithoutAddressLookup) {
  ec2.answer("CreateSecurityGroup", {{"GroupId", "sg-p"}});
  EXPECT_EQ(createPrivateInfSG(ec2, "vpc-1", args), "sg-p");
  EXPECT_EQ(ec2.params("CreateSecurityGroup")["GroupName"], kPrivateSgName);
  EXPECT_EQ(ec2.params("AuthorizeSecurityGroupIngress")["IpPermissions"].dump(),
            R"([{"IpProtocol":"-1","IpRanges":[{"CidrIp":"0.0.0.0/0"}]}])");
  EXPECT_TRUE(ipService.requestLines().empty());
}

TEST_F(SecurityGroups, CreationFailuresEndTheProcessWithoutLogging) {
  ec2.answer("CreateSecurityGroup", {{"GroupId", "sg-9"}});
  ec2.fail("AuthorizeSecurityGroupIngress", serviceError("InvalidPermission.Malformed", "bad"));
  try {
    createSG(ec2, "vpc-1", args);
    FAIL() << "expected the process to end";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.status(), 1);
    EXPECT_NE(std::string(e.what()).find("InvalidPermission.Malformed"), std::string::npos);
  }
  EXPECT_EQ(log.count(ERROR), 0);
}

TEST_F(SecurityGroups, AddressServiceWithoutIpEndsTheProcess) {
  deploy_resources::IpEcho broken{R"({"address":"1.2.3.4"})"};
  testbed::ScopedEnv other{{"TARNWICK_PUBLIC_IP_URL", broken.url()}};
  EXPECT_THROW(createSG(ec2, "vpc-1", args), ProcessExit);
  EXPECT_EQ(ec2.count("CreateSecurityGroup"), 0);
}

TEST_F(SecurityGroups, LookupFailuresCountAsNotFound) {
  ec2.fail("DescribeSecurityGroups", serviceError("InvalidGroup.NotFound", "gone"));
  ec2.fail("DescribeSecurityGroups", serviceError("UnauthorizedOperation", "no"));
  ec2.fail("DescribeSecurityGroups", aws::ClientError("connection refused"));
  EXPECT_EQ(getSgId(ec2, "vpc-1", "g"), std::nullopt);
  EXPECT_EQ(getSgId(ec2, "vpc-1", "g"), std::nullopt);
  EXPECT_THROW(getSgId(ec2, "vpc-1", "g"), aws::ClientError);
  EXPECT_EQ(log.messages(ERROR), std::vector<std::string>{"  **Error** SG not found g in vpc-1"});
}

TEST_F(SecurityGroups, DeletionFailureDoesNotStopTheRevertAndDryRunMakesNoCall) {
  ec2.fail("DeleteSecurityGroup", serviceError("DependencyViolation", "in use"));
  EXPECT_NO_THROW(deleteSG(ec2, "sg-1", args));
  args.setFlag("dry_run");
  deleteSG(ec2, "sg-1", args);
  EXPECT_EQ(ec2.count("DeleteSecurityGroup"), 1);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(SecurityGroups, UnknownSubnetEndsTheProcessAfterAnInfoLine) {
  ec2.answer("DescribeSubnets", {{"Subnets", {{{"VpcId", "vpc-7"}}}}});
  EXPECT_EQ(getVpcId(ec2, "subnet-1"), "vpc-7");
  ec2.answer("DescribeSubnets", {{"Subnets", Doc::array()}});
  EXPECT_THROW(getVpcId(ec2, "subnet-x"), ProcessExit);
  EXPECT_TRUE(log.has("  **Error** cannot find subnet subnet-x", INFO));
}

// ---- key pairs

class KeyPairs : public Resources {
 protected:
  void SetUp() override {
    Resources::SetUp();
    s3.createBucket("bkt");
    args.set("backup_folder", (dir / "deep/backups").string());
  }
  fs::path keyFile() const { return dir / "deep/backups/vpc-1/tarnwick-test-ec2-key-pair-vpc-1.pem"; }
  testbed::FakeS3 s3;
  testbed::TempDir dir;
};

TEST_F(KeyPairs, NewPairIsStoredWithALineFeedPrivatelyAndCopiedToTheBucket) {
  ec2.answer("CreateKeyPair", {{"KeyMaterial", "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----"}});
  args.set("s3_bucket", "bkt").set("tag_resource", " Owner , qa");
  EXPECT_EQ(createKeyPair(ec2, &s3, "vpc-1", args), "tarnwick-test-ec2-key-pair-vpc-1");

  EXPECT_EQ(ec2.params("DescribeKeyPairs").dump(),
            R"({"Filters":[{"Name":"tag:Name","Values":["tarnwick-test-ec2-key-pair"]},)"
            R"({"Name":"key-name","Values":["tarnwick-test-ec2-key-pair-vpc-1"]}],"IncludePublicKey":true})");
  const Doc create = ec2.params("CreateKeyPair");
  EXPECT_EQ(keysOf(create), (std::vector<std::string>{"KeyName", "KeyType", "TagSpecifications", "KeyFormat"}));
  EXPECT_EQ(create["TagSpecifications"].dump(),
            R"([{"ResourceType":"key-pair","Tags":[{"Key":"Name","Value":"tarnwick-test-ec2-key-pair"},)"
            R"({"Key":" Owner ","Value":" qa"}]}])");
  EXPECT_EQ(testbed::readFile(keyFile()), "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----\n");
  EXPECT_EQ(modeOf(keyFile()), 0600);
  EXPECT_EQ(s3.get("bkt", "backups/vpc-1/tarnwick-test-ec2-key-pair-vpc-1.pem"), testbed::readFile(keyFile()));
  EXPECT_EQ(std::distance(fs::directory_iterator(keyFile().parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside the key";
}

TEST_F(KeyPairs, ExistingPairIsReusedWithoutTouchingTheFile) {
  ec2.answer("DescribeKeyPairs", {{"KeyPairs", {{{"KeyPairId", "key-1"}}}}});
  testbed::writeFile(keyFile(), "old");
  createKeyPair(ec2, &s3, "vpc-1", args);
  EXPECT_EQ(ec2.operations(), std::vector<std::string>{"DescribeKeyPairs"});
  EXPECT_EQ(testbed::readFile(keyFile()), "old");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"- Create key pair tarnwick-test-ec2-key-pair-vpc-1",
                                                       "  Key tarnwick-test-ec2-key-pair-vpc-1 already exist"}));
}

TEST_F(KeyPairs, DryRunAndMissingBucketCreateOrUploadNothing) {
  args.setFlag("dry_run");
  EXPECT_EQ(createKeyPair(ec2, &s3, "vpc-1", args), "tarnwick-test-ec2-key-pair-vpc-1");
  EXPECT_EQ(ec2.count("CreateKeyPair"), 0);
  EXPECT_FALSE(fs::exists(dir / "deep"));

  args.setFlag("dry_run", false).set("s3_bucket", "");
  ec2.answer("CreateKeyPair", {{"KeyMaterial", "k"}});
  createKeyPair(ec2, &s3, "vpc-1", args);
  EXPECT_TRUE(fs::exists(keyFile()));
  EXPECT_TRUE(s3.calls().empty());
}

TEST_F(KeyPairs, UntaggedPairOfTheSameNameEndsTheProcess) {
  ec2.fail("CreateKeyPair", serviceError("InvalidKeyPair.Duplicate", "exists"));
  EXPECT_THROW(createKeyPair(ec2, &s3, "vpc-1", args), ProcessExit);
  EXPECT_TRUE(log.has("  Key pair tarnwick-test-ec2-key-pair-vpc-1 already existed", INFO));
  EXPECT_EQ(log.messages(ERROR), std::vector<std::string>{"  Failed to create private key"});

  ec2.fail("CreateKeyPair", aws::ClientError("timed out"));
  EXPECT_THROW(createKeyPair(ec2, &s3, "vpc-1", args), ProcessExit);
  EXPECT_EQ(log.messages(ERROR).at(1), "  **Error** timed out");
}

TEST_F(KeyPairs, FailedLookupIsLoggedAndNothingIsCreatedOnAGuess) {
  ec2.fail("DescribeKeyPairs", serviceError("RequestLimitExceeded", "slow down", 503, "DescribeKeyPairs"));
  EXPECT_THROW(createKeyPair(ec2, &s3, "vpc-1", args), aws::ServiceError);
  EXPECT_EQ(ec2.count("CreateKeyPair"), 0);
  ASSERT_EQ(log.count(ERROR), 1);
  EXPECT_EQ(log.messages(ERROR)[0].rfind("  **Error** ", 0), 0u);
}

TEST_F(KeyPairs, DeletionLogsIdRespectsDryRunAndSwallowsFailures) {
  deleteKeyPair(ec2, "k1", args);
  EXPECT_TRUE(log.has("  Key not found: k1", INFO));
  EXPECT_EQ(ec2.count("DeleteKeyPair"), 0);

  ec2.always("DescribeKeyPairs", [](const Doc&) { return Doc{{"KeyPairs", {{{"KeyPairId", "key-0a"}}}}}; });
  args.setFlag("dry_run");
  deleteKeyPair(ec2, "k1", args);
  EXPECT_TRUE(log.has("  key-0a", INFO));
  EXPECT_EQ(ec2.count("DeleteKeyPair"), 0);

  args.setFlag("dry_run", false);
  ec2.fail("DeleteKeyPair", serviceError("UnauthorizedOperation", "denied"));
  EXPECT_NO_THROW(deleteKeyPair(ec2, "k1", args));
  EXPECT_EQ(ec2.params("DeleteKeyPair").dump(), R"({"KeyName":"k1"})");
  EXPECT_EQ(log.count(ERROR), 1);
}

TEST_F(KeyPairs, StoredKeyFromParameterStoreIsWrittenVerbatimAndPrivately) {
  testbed::FakeSsm ssm;
  ssm.answer("GetParameter", {{"Parameter", {{"Value", "PEM-TEXT"}}}});
  const std::string target = (dir / "stored.pem").string();
  args.set("key_name", target);
  getPemKeyFromSSM(ssm, "/tarnwick/workflow/secrets/stored", args);
  EXPECT_EQ(ssm.params("GetParameter").dump(), R"({"Name":"/tarnwick/workflow/secrets/stored","WithDecryption":true})");
  EXPECT_EQ(testbed::readFile(target), "PEM-TEXT");
  EXPECT_EQ(modeOf(target), 0600);
  EXPECT_TRUE(log.has("- Download pem key /tarnwick/workflow/secrets/stored from SSM", INFO));
}

// ---- IAM set

using IamSet = Resources;

TEST_F(IamSet, PolicyDocumentKeepsThreeStatementsWithListsAndTheTrustActionIsAString) {
  iam.answer("CreatePolicy", {{"Policy", {{"Arn", "arn:aws:iam::1:policy/tarnwick-test-ec2-policy"}}}});
  EXPECT_EQ(createS3Policy(iam, args), "arn:aws:iam::1:policy/tarnwick-test-ec2-policy");
  const Doc create = iam.params("CreatePolicy");
  EXPECT_EQ(keysOf(create), (std::vector<std::string>{"PolicyName", "PolicyDocument", "Description", "Tags"}));
  EXPECT_EQ(create["Tags"].dump(), R"([{"Key":"Name","Value":"tarnwick-test-ec2"}])");
  EXPECT_EQ(Doc::parse(create["PolicyDocument"].get<std::string>()).dump(),
            R"({"Version":"2012-10-17","Statement":[)"
            R"({"Effect":"Allow","Action":["s3:ListBucket"],"Resource":["arn:aws:s3:::*"]},)"
            R"({"Effect":"Allow","Action":["s3:GetObject"],"Resource":["arn:aws:s3:::*"]},)"
            R"({"Effect":"Allow","Action":["s3:PutObject"],"Resource":["arn:aws:s3:::*"]}]})");

  createEc2Role(iam, "arn:p");
  const Doc role = iam.params("CreateRole");
  EXPECT_EQ(Doc::parse(role["AssumeRolePolicyDocument"].get<std::string>()).dump(),
            R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"Service":"ec2.amazonaws.com"},)"
            R"("Action":"sts:AssumeRole"}]})");
  EXPECT_FALSE(role.contains("Tags"));
  EXPECT_EQ(iam.params("AttachRolePolicy").dump(), R"({"RoleName":"tarnwick-test-ec2-role","PolicyArn":"arn:p"})");
}

TEST_F(IamSet, ExistingPolicyArnComesFromTheAccountOptionOrTheAccountsOwnListing) {
  iam.fail("CreatePolicy", serviceError("EntityAlreadyExists", "exists"));
  args.set("account", "123456789012");
  EXPECT_EQ(createS3Policy(iam, args), "arn:aws:iam::123456789012:policy/tarnwick-test-ec2-policy");
  EXPECT_EQ(iam.operations(), std::vector<std::string>{"CreatePolicy"});

  args.unset("account");
  iam.fail("CreatePolicy", serviceError("EntityAlreadyExists", "exists"));
  iam.answer("ListPolicies", {{"Policies", {{{"PolicyName", "other"}, {"Arn", "arn:o"}}}},
                               {"IsTruncated", true}, {"Marker", "m1"}});
  iam.answer("ListPolicies", {{"Policies", {{{"PolicyName", "tarnwick-test-ec2-policy"}, {"Arn", "arn:found"}}}}});
  EXPECT_EQ(createS3Policy(iam, args), "arn:found");
  EXPECT_EQ(iam.params("ListPolicies", 1).dump(), R"({"Scope":"Local","Marker":"m1"})");
}

TEST_F(IamSet, PolicyWithoutArnIsPassedOnAndOnlyCallFailuresAreLogged) {
  iam.fail("CreatePolicy", serviceError("LimitExceeded", "too many"));
  EXPECT_THROW(createS3Policy(iam, args), aws::ServiceError);
  EXPECT_EQ(log.count(ERROR), 0);
  iam.fail("CreatePolicy", aws::ClientError("no route"));
  EXPECT_THROW(createS3Policy(iam, args), aws::ClientError);
  EXPECT_EQ(log.messages(ERROR), std::vector<std::string>{"  **Error** no route"});
}

TEST_F(IamSet, RerunAcceptsExistingRoleAndProfile) {
  const auto exists = serviceError("EntityAlreadyExists", "Role exists", 409, "CreateRole");
  iam.fail("CreateRole", exists);
  iam.fail("CreateInstanceProfile", serviceError("EntityAlreadyExists", "Profile exists", 409, "CreateInstanceProfile"));
  iam.fail("AddRoleToInstanceProfile", serviceError("LimitExceeded", "Cannot exceed quota", 409, "AddRoleToInstanceProfile"));
  iam.answer("GetInstanceProfile", {{"InstanceProfile", {{"Roles", {{{"RoleName", "tarnwick-test-ec2-role"}}}}}}});
  createEc2Role(iam, "arn:p");
  EXPECT_NO_THROW(createInstanceProfile(iam));
  const auto info = log.messages(INFO);
  EXPECT_EQ(info.at(1), std::string("  **Alert** ") + exists.what());
  EXPECT_EQ(info.back().rfind("  **Alert** ", 0), 0u);
  EXPECT_EQ(iam.params("CreateInstanceProfile").dump(),
            R"({"InstanceProfileName":"tarnwick-test-ec2-instance-profile","Tags":[{"Key":"Name","Value":"tarnwick-test-ec2"}]})");

  iam.fail("AddRoleToInstanceProfile", serviceError("LimitExceeded", "quota"));
  iam.answer("GetInstanceProfile", {{"InstanceProfile", {{"Roles", {{{"RoleName", "someone-else"}}}}}}});
  EXPECT_THROW(createInstanceProfile(iam), aws::ServiceError);
}

TEST_F(IamSet, OtherServiceRefusalsAtCreationGoOnToTheAttach) {
  iam.fail("CreateRole", serviceError("MalformedPolicyDocument", "bad"));
  iam.fail("AttachRolePolicy", serviceError("NoSuchEntity", "no role"));
  EXPECT_THROW(createEc2Role(iam, "arn:p"), aws::ServiceError);
  iam.fail("CreateRole", aws::ClientError("offline"));
  EXPECT_THROW(createEc2Role(iam, "arn:p"), aws::ClientError);
  EXPECT_EQ(iam.count("AttachRolePolicy"), 1);
  EXPECT_TRUE(log.messages(ERROR).empty());
}

TEST_F(IamSet, RevertRemovesInOrderAndKeepsGoingAfterProfileFailures) {
  iam.fail("RemoveRoleFromInstanceProfile", serviceError("NoSuchEntity", "not in profile"));
  iam.answer("ListPolicies", {{"Policies", {{{"PolicyName", "tarnwick-test-ec2-policy"}, {"Arn", "arn:pol"}}}}});
  deleteInstanceProfile(iam);
  EXPECT_EQ(iam.operations(),
            (std::vector<std::string>{"RemoveRoleFromInstanceProfile", "DeleteInstanceProfile", "ListPolicies",
                                      "DetachRolePolicy", "DeletePolicy", "DeleteRole"}));
  EXPECT_EQ(iam.params("ListPolicies").dump(),
            R"({"Scope":"Local","OnlyAttached":true,"PolicyUsageFilter":"PermissionsPolicy"})");
  EXPECT_EQ(log.count(ERROR), 1);
  EXPECT_TRUE(log.has("  Detach tarnwick-test-ec2-role from tarnwick-test-ec2-policy arn:pol ", INFO));
  EXPECT_TRUE(log.has("  Delete policy arn:pol", INFO));
  EXPECT_TRUE(log.has("  Delete tarnwick-test-ec2-role", INFO));
}

TEST_F(IamSet, RevertWithoutASingleAttachedPolicyLeavesTheRole) {
  deleteInstanceProfile(iam);
  iam.answer("ListPolicies", {{"Policies", {{{"PolicyName", "tarnwick-test-ec2-policy"}, {"Arn", "a"}},
                                             {{"PolicyName", "tarnwick-test-ec2-policy"}, {"Arn", "b"}}}}});
  deleteInstanceProfile(iam);
  EXPECT_EQ(iam.count("DeleteRole") + iam.count("DeletePolicy") + iam.count("DetachRolePolicy"), 0);
  EXPECT_EQ(iam.count("DeleteInstanceProfile"), 2);
}

// ---- Elastic IPs and instance lookup

using Addresses = Resources;

TEST_F(Addresses, AllocationIsTaggedAndAssociatedWithTheInterface) {
  ec2.answer("AllocateAddress", {{"AllocationId", "eipalloc-1"}, {"PublicIp", "198.51.100.4"}});
  args.set("tag_resource", "Owner,qa");
  associateEIP(ec2, "eni-1", args);
  EXPECT_EQ(ec2.params("AllocateAddress").dump(),
            R"({"Domain":"vpc","TagSpecifications":[{"ResourceType":"elastic-ip","Tags":[)"
            R"({"Key":"Name","Value":"tarnwick-test-ec2-eip"},{"Key":"Owner","Value":"qa"}]}]})");
  EXPECT_EQ(ec2.params("AssociateAddress").dump(), R"({"AllocationId":"eipalloc-1","NetworkInterfaceId":"eni-1"})");
  EXPECT_TRUE(log.has("  allocated EIP 198.51.100.4 eipalloc-1", INFO));

  args.set("tag_resource", "");
  ec2.answer("AllocateAddress", Doc::object());
  associateEIP(ec2, "eni-2", args);
  EXPECT_EQ(ec2.params("AllocateAddress")["TagSpecifications"][0]["Tags"].size(), 1u);
  EXPECT_EQ(ec2.count("AssociateAddress"), 1);
  EXPECT_TRUE(log.has("  **Error** fail to allocate EIP", INFO));
}

TEST_F(Addresses, ReleaseInDryRunOnlyLogs) {
  args.setFlag("dry_run");
  releaseEIP(ec2, "198.51.100.4", "eipalloc-1", "i-1", args);
  EXPECT_TRUE(ec2.calls().empty());
  EXPECT_TRUE(log.has("- Delete EIP 198.51.100.4 eipalloc-1 for i-1", INFO));
  args.setFlag("dry_run", false);
  releaseEIP(ec2, "198.51.100.4", "eipalloc-1", "i-1", args);
  EXPECT_EQ(ec2.params("ReleaseAddress").dump(), R"({"AllocationId":"eipalloc-1"})");
}

TEST_F(Addresses, AllocationIdLookupFailsOnAnEmptyAnswer) {
  ec2.answer("DescribeAddresses", {{"Addresses", {{{"AllocationId", "eipalloc-7"}}}}});
  EXPECT_EQ(getEipAllocationId(ec2, "i-1", "198.51.100.4"), "eipalloc-7");
  EXPECT_EQ(ec2.params("DescribeAddresses").dump(),
            R"({"Filters":[{"Name":"instance-id","Values":["i-1"]}],"PublicIps":["198.51.100.4"]})");
  EXPECT_ANY_THROW(getEipAllocationId(ec2, "i-1", "198.51.100.4"));
}

Doc instance(const std::string& id, std::vector<std::string> publicIps, int bareNics = 0) {
  Doc nics = Doc::array();
  for (const auto& ip : publicIps) nics.push_back({{"Association", {{"PublicIp", ip}}}});
  for (int i = 0; i < bareNics; ++i) nics.push_back({{"NetworkInterfaceId", "eni"}});
  return {{"InstanceId", id}, {"NetworkInterfaces", nics}};
}

Doc reservations(std::vector<Doc> instances) {
  Doc r = Doc::array();
  for (auto& i : instances) r.push_back({{"Instances", Doc::array({i})}});
  return {{"Reservations", r}};
}

TEST_F(Addresses, SubnetLookupTellsAmbiguityAbsenceAndTheSoleAddress) {
  using Result = std::pair<std::optional<std::string>, std::optional<std::string>>;
  ec2.answer("DescribeInstances", reservations({instance("i-1", {}), instance("i-2", {})}));
  ec2.answer("DescribeInstances", reservations({instance("i-1", {"1.1.1.1", "2.2.2.2"})}));
  ec2.answer("DescribeInstances", reservations({instance("i-1", {"1.1.1.1"}, 1)}));
  ec2.answer("DescribeInstances", reservations({}));
  EXPECT_EQ(getEc2(ec2, "subnet-1"), Result(std::nullopt, std::nullopt));
  EXPECT_EQ(getEc2(ec2, "subnet-1"), Result("i-1", std::nullopt));
  EXPECT_EQ(getEc2(ec2, "subnet-1"), Result("i-1", "1.1.1.1"));
  EXPECT_EQ(getEc2(ec2, "subnet-1"), Result(std::nullopt, std::nullopt));
  EXPECT_TRUE(log.has("  **Alert** More than one ec2 with tag Name:tarnwick-test-ec2 found in subnet-1", INFO));
  EXPECT_TRUE(log.has("  No ec2 with tag Name:tarnwick-test-ec2 found in subnet-1", INFO));
  EXPECT_EQ(ec2.params("DescribeInstances").dump(),
            R"({"Filters":[{"Name":"tag:Name","Values":["tarnwick-test-ec2"]},{"Name":"subnet-id","Values":["subnet-1"]}]})");
}

TEST_F(Addresses, VpcLookupListsOneIdPerReservation) {
  ec2.answer("DescribeInstances", reservations({instance("i-1", {})}));
  ec2.answer("DescribeInstances", reservations({instance("i-1", {}), instance("i-2", {})}));
  ec2.answer("DescribeInstances", reservations({}));
  ec2.fail("DescribeInstances", aws::ClientError("offline"));
  EXPECT_EQ(getAllEc2InVpc(ec2, "vpc-1"), std::vector<std::string>{"i-1"});
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(getAllEc2InVpc(ec2, "vpc-1"), (std::vector<std::string>{"i-1", "i-2"}));
  EXPECT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(getAllEc2InVpc(ec2, "vpc-1"), std::nullopt);
  EXPECT_THROW(getAllEc2InVpc(ec2, "vpc-1"), aws::ClientError);
  EXPECT_EQ(ec2.params("DescribeInstances", 0)["Filters"][2].dump(),
            R"({"Name":"instance-state-name","Values":["running","stopped","stopping"]})");
}

}  // namespace
