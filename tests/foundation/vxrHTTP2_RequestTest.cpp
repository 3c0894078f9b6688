/*
 * Tests the HTTP/2 request's Cookie header and its Assign copy, and the push-promise list that
 * keeps link lists by path. Assign must copy every field into a separate request, so that cookies
 * added later to the copy stay out of the source. Lookups in the list hand back the caller's own
 * copy, and one test checks this with a thread that deletes and re-adds entries while another
 * reads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lib/foundation/vxrHTTP2_Request.h"

namespace ferrowire {
namespace {

TEST(HTTP2RequestTest, CookiesHeader)
{
  TvxrHTTP2Request request;
  EXPECT_EQ(request.GetCookiesHeader(), "");
  request.AddCookie("a", "1");
  request.AddCookie("b", "2");
  // Cookies are joined in the order they were added, as name=value pairs separated by ";" with no
  // space.
  EXPECT_EQ(request.GetCookiesHeader(), "a=1;b=2");
  request.ClearCookies();
  EXPECT_EQ(request.GetCookiesHeader(), "");
}

TEST(HTTP2RequestTest, AssignMakesAnIndependentCopy)
{
  TvxrHTTP2Request source;
  source.Method = h2meGet;
  source.URL = "/pushed.css";
  source.Username = "user";
  source.Password = "secret";
  source.Host = "example.com";
  source.Redirect = true;
  source.CustomHeaders().Add("x-one: 1");
  source.AddCookie("a", "1");

  TvxrHTTP2Request copy;
  copy.Assign(source);
  EXPECT_EQ(copy.Method, h2meGet);
  EXPECT_EQ(copy.URL, "/pushed.css");
  EXPECT_EQ(copy.Username, "user");
  EXPECT_EQ(copy.Password, "secret");
  EXPECT_EQ(copy.Host, "example.com");
  EXPECT_TRUE(copy.Redirect);
  // UserAgent is never set on the source, so this checks the default value, which Assign carries
  // over.
  EXPECT_EQ(copy.UserAgent, "Mozilla/5.0 (Ferrowire 2022.6.0)");
  EXPECT_EQ(copy.CustomHeaders().Lines(), std::vector<std::string>{"x-one: 1"});
  // A cookie added to the copy must not reach the source, which shows the two cookie lists are not
  // shared.
  copy.AddCookie("b", "2");
  EXPECT_EQ(copy.GetCookiesHeader(), "a=1;b=2");
  EXPECT_EQ(source.GetCookiesHeader(), "a=1");

  copy.Assign(copy);  // from itself: nothing lost
  EXPECT_EQ(copy.GetCookiesHeader(), "a=1;b=2");
}

TEST(HTTP2PushPromiseListTest, LinksByPath)
{
  TvxrHTTP2PushPromiseList list;
  list.AddPushPromise("/index.html", rtl::StringList{"/a.css", "/b.js"});
  list.AddPushPromise("/index.html", rtl::StringList{"/other.css"});  // the first stays
  list.AddPushPromise("/empty.html", rtl::StringList{});
  EXPECT_EQ(list.GetPushPromiseLinks("/index.html").Lines(),
            (std::vector<std::string>{"/a.css", "/b.js"}));
  EXPECT_TRUE(list.GetPushPromiseLinks("/empty.html").Empty());
  EXPECT_TRUE(list.GetPushPromiseLinks("/none.html").Empty());
  // Deleting the path removes only the first entry for it, so the entry added second becomes the
  // one that is found.
  EXPECT_TRUE(list.DeleteItem(std::string("/index.html")));
  EXPECT_EQ(list.GetPushPromiseLinks("/index.html").Lines(),
            std::vector<std::string>{"/other.css"});
}

// The links handed out are the caller's own: another thread removing and adding items at the
// same time never frees them under it.
TEST(HTTP2PushPromiseListTest, LinksSurviveRemovalByAnotherThread)
{
  TvxrHTTP2PushPromiseList list;
  const rtl::StringList links{"/a.css", "/b.js", "/c.png"};
  list.AddPushPromise("/", links);
  std::thread churn([&] {
    for (int i = 0; i < 2000; ++i) {
      list.DeleteItem(std::string("/"));
      list.AddPushPromise("/", links);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const rtl::StringList got = list.GetPushPromiseLinks("/");
    // A read can fall between the delete and the re-add, so an empty result is allowed, but any
    // result that is not empty must be the whole list.
    if (!got.Empty()) {
      EXPECT_EQ(got.Lines(), links.Lines());
    }
  }
  churn.join();
}

}  // namespace
}  // namespace ferrowire
