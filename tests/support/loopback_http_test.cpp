// The loopback HTTP rig answers a real client and records what it was sent.
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <gtest/gtest.h>

#include "LoopbackHttpServer.h"
#include "TestSupport.h"

using namespace parlwise::test;

TEST(LoopbackHttpServer, AnswersARoutedRequestAndRecordsIt) {
  LoopbackHttpServer server;
  // The route is the path alone; the query sent below is recorded separately.
  server.route("GET", "/hello", HttpResponse::json(R"({"ok":true})"));

  QNetworkAccessManager nam;
  QNetworkRequest request(server.url("/hello?x=1"));
  request.setRawHeader("X-Probe", "42");
  QNetworkReply* reply = nam.get(request);
  // Stops the test if the reply never finishes.
  ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));

  EXPECT_EQ(reply->error(), QNetworkReply::NoError);
  EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
  EXPECT_EQ(reply->readAll(), R"({"ok":true})");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/hello");
  EXPECT_EQ(seen[0].query, "x=1");
  // Looked up in lower case although sent as "X-Probe", so the recorded header names must match
  // case-insensitively.
  EXPECT_EQ(seen[0].header("x-probe"), "42");
  reply->deleteLater();
}
