#pragma once
// What starting a server fixture came to. Tests skip on NotInstalled:
//   auto r = fx.Start(...);
//   if (r == EFixtureStart::NotInstalled) GTEST_SKIP() << "nginx is not installed";
//   ASSERT_EQ(r, EFixtureStart::Started) << fx.Error();

namespace qvtest {

enum class EFixtureStart {
    Started,
    NotInstalled,  // the program is not on this machine
    Failed,        // it is, but did not come up; Error() says why
};

}  // namespace qvtest
