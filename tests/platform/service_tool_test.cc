/*
 * Runs the service tool through a shell and checks its exit codes and printed texts. One test
 * takes a service from create to delete, where each step needs the one before it; the other checks
 * that help ends with 0 and unusable command lines with 2.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct ToolRun {
  int code;
  std::string out;
};

ToolRun Tool(const std::string& args) {
  // stderr joins the pipe, so a text is found whichever stream the tool wrote it to.
  const std::string cmd = std::string(PORTVANE_SERVICE_TOOL) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ToolRun r{-1, {}};
  if (!p) return r;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(ServiceTool, CreateStartQueryStopDelete) {
  setenv("PORTVANE_SERVICE_BACKEND", "builtin", 1);
  // The double quotes are part of the image value; the single quotes in the create call bring them
  // through the shell.
  const std::string image = std::string("\"") + PORTVANE_SERVICE_TEST_DAEMON + "\"";
  EXPECT_EQ(Tool("create Demo --image '" + image + "' --start demand").code, 0);
  ToolRun r = Tool("start Demo");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("4  RUNNING"), std::string::npos) << r.out;
  r = Tool("query Demo");
  EXPECT_NE(r.out.find("RUNNING"), std::string::npos) << r.out;
  EXPECT_EQ(Tool("stop Demo").code, 0);
  EXPECT_EQ(Tool("wait Demo stopped 10").code, 0);
  EXPECT_EQ(Tool("delete Demo").code, 0);
  r = Tool("query Demo");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("does not exist"), std::string::npos) << r.out;
}

TEST(ServiceTool, BadUsage) {
  EXPECT_EQ(Tool("--help").code, 0);
  EXPECT_EQ(Tool("").code, 2);
  EXPECT_EQ(Tool("create X --start sometimes --image /bin/true").code, 2);
  EXPECT_EQ(Tool("create X").code, 2);
  EXPECT_EQ(Tool("frobnicate X").code, 2);
}

}  // namespace
