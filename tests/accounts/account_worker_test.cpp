// The account worker's behaviour through the interface the launcher uses (commands in, snapshots out),
// with stand-ins for the login store, the identity provider and the game service, and the fake game.
#include "worker_fixture.h"

namespace {

using namespace worker_fixture;
using namespace std::chrono_literals;

// The restore count is what proves the worker leaves the login store's session alone while the
// lock is held: busy and playing are both up, yet restore_session has not run once. Clearing the
// flag afterwards lets the same worker carry on without a restart.
TEST_F(Worker, WaitsAtStartWhileAGameHoldsTheSessionLock) {
  script([](fakes::Script& s) { s.game_holds_session_lock = true; });
  start();
  ASSERT_TRUE(eventually([&] { return snapshot().playing; }));
  // A check that nothing happens needs time to pass. Reading the snapshot right after playing
  // turns true would also pass for a worker that stopped waiting a moment later.
  std::this_thread::sleep_for(300ms);  // a retry or two later, still waiting
  auto seen = snapshot();
  EXPECT_TRUE(seen.busy);
  EXPECT_TRUE(seen.playing);
  EXPECT_EQ(seen.status, "A game is already running. Close it to switch characters.");
  EXPECT_EQ(script([](fakes::Script& s) { return s.restores; }), 0);

  // The script's default is an empty login store, so a worker that gets past the lock ends at the
  // sign-in prompt rather than in a restored session.
  script([](fakes::Script& s) { s.game_holds_session_lock = false; });
  seen = settled("Sign in to choose your character");
  EXPECT_FALSE(seen.playing);
}

// Only a lock held by another process means a game runs. A lock file that cannot be used is reported,
// the worker restores nothing on its own, and the player can act: here, sign in.
TEST_F(Worker, AnUnusableSessionLockIsReportedAndLeavesThePlayerFreeToAct) {
  const std::string unusable = "Could not open session lock /data/login-1.playing: Is a directory";
  script([&](fakes::Script& s) {
    s.session_lock_error = unusable;
    // A login is stored so that the zero restores below mean something: there is one to restore,
    // and the worker still leaves it. The extra std::optional is needed because the value inside
    // the std::expected is itself optional.
    s.stored_login = std::optional(remembered());
  });
  start();
  auto seen = settled(unusable);
  EXPECT_FALSE(seen.playing);
  EXPECT_FALSE(seen.account);
  EXPECT_EQ(script([](fakes::Script& s) { return s.restores; }), 0);

  // The lock error is still scripted here, so this also shows that a sign-in asked for by the
  // player goes through while the lock file stays unusable.
  send(accounts::SignIn{false});
  seen = settled(ready);
  EXPECT_EQ(seen.account, "Wren");
}

// The scripted game never releases the lock, so nothing but the shutdown signal can end the wait.
TEST_F(Worker, ShutdownDuringTheSessionLockWaitEndsTheWorker) {
  script([](fakes::Script& s) { s.game_holds_session_lock = true; });
  start();
  ASSERT_TRUE(eventually([&] { return snapshot().playing; }));
  accounts::signal_worker_shutdown(handle);
  EXPECT_TRUE(eventually([&] { return finished->load(); }, 5s));
}

// Covers each way the start can end: nothing stored, a store that fails to read, a failed restore,
// a failed connect, and success. In each failing case the error text itself becomes the status and
// no account is shown.
TEST_F(Worker, RestoresTheRememberedLoginAtStart) {
  struct Case {
    const char* name;
    std::function<void(fakes::Script&)> setup;
    std::string status;
    bool signed_in;
  };
  const Case cases[] = {
      {"no remembered login", [](fakes::Script&) {}, "Sign in to choose your character", false},
      {"unreadable login", [](fakes::Script& s) { s.stored_login = std::unexpected("Invalid saved login"); },
       "Invalid saved login", false},
      {"expired login",
       [](fakes::Script& s) {
         s.stored_login = std::optional(remembered());
         s.restore_error = "Remembered login expired. Sign in again.";
       },
       "Remembered login expired. Sign in again.", false},
      {"game service down",
       [](fakes::Script& s) {
         s.stored_login = std::optional(remembered());
         s.connect_error = "Could not connect to the game server";
       },
       "Could not connect to the game server", false},
      {"all well", [](fakes::Script& s) { s.stored_login = std::optional(remembered()); }, ready, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Services brings a new Script, so counters, faults and the stored login start from
    // their defaults in each case. The previous worker has already finished by then, because the
    // loop waits for that at its end.
    services = fakes::Services{};
    // The flag of the previous case is already true. Reusing it would let the wait for this
    // worker's end succeed before the worker had stopped.
    finished = std::make_shared<std::atomic<bool>>(false);
    script([&](fakes::Script& s) {
      // The fields are name, character_id and slot. The slots are out of order on purpose of no
      // check here: only the count is compared, and the fake's refresh hands the list on in script
      // order.
      s.characters = {{"Cyd", 3, 2}, {"Ash", 7, 0}, {"Bo", 9, 1}};
      c.setup(s);
    });
    start();
    const auto seen = settled(c.status);
    EXPECT_FALSE(seen.playing);
    EXPECT_EQ(seen.account.has_value(), c.signed_in);
    if (c.signed_in) {
      EXPECT_EQ(*seen.account, "Wren");
      ASSERT_EQ(seen.characters.size(), 3u);
    }
    accounts::signal_worker_shutdown(handle);
    ASSERT_TRUE(eventually([&] { return finished->load(); }));
    // Signed in and connected, or neither: nothing stays open behind a failure.
    EXPECT_EQ(script([](fakes::Script& s) { return s.open_connections; }), 0);
  }
}

// The flag in SignIn asks for registration. With false, a stored login is restored and the browser
// stays unused; with true, the browser is used even though a stored login is there.
TEST_F(Worker, SignInPrefersTheRememberedLoginUnlessRegistering) {
  start();
  settled("Sign in to choose your character");
  // The login is stored only after the worker has settled, so it is the command that restores it
  // and not the start.
  script([](fakes::Script& s) { s.stored_login = std::optional(remembered()); });

  send(accounts::SignIn{false});
  auto seen = settled(ready);
  EXPECT_EQ(seen.account, "Wren");
  script([](fakes::Script& s) {
    EXPECT_TRUE(s.browser_calls.empty());
    // A restored login is written back as well, once per sign-in. Its persist flag was set by
    // restore_session.
    ASSERT_EQ(s.saved.size(), 1u);
    EXPECT_TRUE(s.saved.back().persist);
  });

  send(accounts::SignOut{});
  settled("Signed out");
  // Signing out made the fake store forget its login. Without a new one, the registration would
  // use the browser simply because nothing else was left, and the test would prove nothing about
  // the flag.
  script([](fakes::Script& s) { s.stored_login = std::optional(remembered()); });
  send(accounts::SignIn{true});
  settled(ready);
  script([](fakes::Script& s) {
    // Exactly one browser call in the whole test, carrying the registration flag; the first
    // sign-in added none.
    EXPECT_EQ(s.browser_calls, std::vector<bool>{true});
    EXPECT_EQ(s.saved.back().refresh_token, "refresh-from-browser");
    // The fake browser returns its login with persist false, so the true seen here was set by the
    // worker before it saved.
    EXPECT_TRUE(s.saved.back().persist);
  });
}

// The two counts pin the order of the steps. A failed save has one browser call and no connect, so
// saving comes before connecting; a refusal by the game service has one of each, as the fake
// records the token before it refuses. An expired remembered login does not end the sign-in: its
// text is passed over and the browser takes its place.
TEST_F(Worker, SignInFallsBackToTheBrowserAndReportsItsFailures) {
  struct Case {
    const char* name;
    std::function<void(fakes::Script&)> setup;
    std::string status;
    int browser_calls;
    int connects;
  };
  const Case cases[] = {
      {"remembered login expired",
       [](fakes::Script& s) {
         s.stored_login = std::optional(remembered());
         s.restore_error = "Remembered login expired. Sign in again.";
       },
       ready, 1, 1},
      {"browser sign-in fails", [](fakes::Script& s) { s.browser_error = "Sign-in timed out. Please try again."; },
       "Sign-in timed out. Please try again.", 1, 0},
      {"login cannot be saved", [](fakes::Script& s) { s.save_error = "Could not save remembered login"; },
       "Could not save remembered login", 1, 0},
      {"game service refuses", [](fakes::Script& s) { s.connect_error = "Could not enter character selection"; },
       "Could not enter character selection", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services = fakes::Services{};
    finished = std::make_shared<std::atomic<bool>>(false);
    start();
    const auto first = script([](fakes::Script& s) { return s.stored_login.has_value() && *s.stored_login; });
    settled(first ? ready : "Sign in to choose your character");
    // The faults go in after the worker has settled. Set earlier, the stored login and its restore
    // error would already be used up by the start, and the sign-in command would not be what is
    // tested.
    script([&](fakes::Script& s) { c.setup(s); });
    send(accounts::SignIn{false});
    const auto seen = settled(c.status);
    EXPECT_EQ(seen.account.has_value(), c.status == ready);
    script([&](fakes::Script& s) {
      EXPECT_EQ(static_cast<int>(s.browser_calls.size()), c.browser_calls);
      EXPECT_EQ(static_cast<int>(s.connect_tokens.size()), c.connects);
    });
    accounts::signal_worker_shutdown(handle);
    ASSERT_TRUE(eventually([&] { return finished->load(); }));
  }
}

// A second sign-in must not open a second connection or replace the session. The command still has
// to end with busy cleared, or the player could send nothing more.
TEST_F(Worker, SignInWhileSignedInOnlyClearsBusy) {
  start_signed_in();
  // Signing in recorded one token. Clearing the list makes an empty list at the end mean that no
  // further connect was tried.
  script([](fakes::Script& s) { s.connect_tokens.clear(); });
  send(accounts::SignIn{false});
  const auto seen = settled(ready);
  EXPECT_EQ(seen.account, "Wren");
  script([](fakes::Script& s) {
    EXPECT_TRUE(s.browser_calls.empty());
    EXPECT_TRUE(s.connect_tokens.empty());
  });
}

// A full sign-out does three things: the store forgets the login, the connection is dropped, and
// both the account and the character list leave the state. Compare the next test, where the list
// stays.
TEST_F(Worker, SignOutForgetsTheLoginAndEmptiesTheState) {
  start_signed_in();
  send(accounts::SignOut{});
  const auto seen = settled("Signed out");
  EXPECT_FALSE(seen.account);
  EXPECT_TRUE(seen.characters.empty());
  EXPECT_FALSE(seen.playing);
  script([](fakes::Script& s) {
    EXPECT_EQ(s.forgets, 1);
    EXPECT_EQ(s.open_connections, 0);
  });
}

// A store that fails to forget must not keep the player connected. The error text takes the place
// of "Signed out", but the account is cleared and the connection is closed all the same.
TEST_F(Worker, SignOutThatCannotForgetStillLeavesTheGameService) {
  start_signed_in();
  script([](fakes::Script& s) { s.forget_error = "Could not forget this login"; });
  send(accounts::SignOut{});
  const auto seen = settled("Could not forget this login");
  EXPECT_FALSE(seen.account);
  EXPECT_EQ(seen.characters.size(), 1u);  // the last list stays
  EXPECT_EQ(script([](fakes::Script& s) { return s.open_connections; }), 0);
}

// The fake delivers a result only when create_result is set, so the test decides when the answer
// comes. Until then passes of the worker must neither clear busy nor take another command.
TEST_F(Worker, CreateCharacterStaysBusyUntilTheResultArrives) {
  start_signed_in();
  send(accounts::CreateCharacter{"Nell"});
  ASSERT_TRUE(eventually([&] { return script([](fakes::Script& s) { return !s.created.empty(); }); }));
  std::this_thread::sleep_for(100ms);  // many passes
  EXPECT_TRUE(snapshot().busy);
  accounts::send_account_command(handle, accounts::SignOut{});  // dropped while busy

  // An empty text stands for a committed create. The next pump writes the status and clears busy
  // in one step under the state's mutex.
  script([](fakes::Script& s) { s.create_result = ""; });
  settled("Character created");
  script([](fakes::Script& s) {
    EXPECT_EQ(s.created, std::vector<std::string>{"Nell"});
    // Had the sign-out been queued instead of dropped, it would have run once busy cleared and
    // raised this count to 1.
    EXPECT_EQ(s.forgets, 0);
  });

  send(accounts::CreateCharacter{"Nell"});
  // Setting the result after the command is no race: the fake keeps a result until a create is
  // pending, then delivers it once.
  script([](fakes::Script& s) { s.create_result = "Name taken"; });
  settled("Name taken");
}

// Two failures that come before any result: no connection at all, and a call that could not be
// sent. The second leaves the connection in use, so the account must still be there.
TEST_F(Worker, CreateCharacterFailures) {
  start();
  settled("Sign in to choose your character");
  send(accounts::CreateCharacter{"Nell"});
  settled("Sign in first");

  script([](fakes::Script& s) { s.stored_login = std::optional(remembered()); });
  send(accounts::SignIn{false});
  settled(ready);
  script([](fakes::Script& s) { s.refuse_create = true; });
  send(accounts::CreateCharacter{"Nell"});
  const auto seen = settled("Could not create character");
  EXPECT_EQ(seen.account, "Wren");  // still connected
}

// A pump error drops the connection and the account but leaves the character list and the stored
// login, which is why the next sign-in needs no browser.
TEST_F(Worker, LostConnectionSignsOutOfTheGameService) {
  start_signed_in();
  script([](fakes::Script& s) { s.pump_error = "Game connection lost. Sign in to reconnect."; });
  const auto seen = settled("Game connection lost. Sign in to reconnect.");
  EXPECT_FALSE(seen.account);
  EXPECT_EQ(seen.characters.size(), 1u);
  script([](fakes::Script& s) {
    // The fault stays in force until it is reset. Left in place, it would fail the first pump of
    // the next connection too.
    s.pump_error.reset();
    EXPECT_EQ(s.open_connections, 0);
  });
  // The next sign-in restores the remembered login without the browser.
  send(accounts::SignIn{false});
  settled(ready);
  EXPECT_TRUE(script([](fakes::Script& s) { return s.browser_calls.empty(); }));
}

TEST_F(Worker, RenewalReconnectsWithTheNewTokenAndKeepsTheStatus) {
  // This has to be set before the sign-in, because a session takes its renewal time from the
  // script when it is made. The renewed time stays at one hour, so a single renewal falls within
  // the test.
  script([](fakes::Script& s) { s.refresh_after = 300ms; });
  start_signed_in();
  // Two tokens alone would not do: the test also waits until just one connection is open, so that
  // the counts below are read after the swap.
  ASSERT_TRUE(eventually([&] {
    return script([](fakes::Script& s) { return s.connect_tokens.size() == 2 && s.open_connections == 1; });
  }));
  script([](fakes::Script& s) {
    EXPECT_EQ(s.renewals, 1);
    EXPECT_EQ(s.connect_tokens[0], "token-1");
    // First tokens and renewed ones draw on one counter: the session took 1, so the renewal gets
    // 2. Seeing it in the second connect proves that the new token was used, not the old one
    // again.
    EXPECT_EQ(s.connect_tokens[1], "renewed-2");
    EXPECT_TRUE(s.connection_open_during_renewal);  // dropped only once the renewal is back
    EXPECT_EQ(s.disconnects, 1);
  });
  const auto seen = snapshot();
  EXPECT_EQ(seen.status, ready);
  EXPECT_FALSE(seen.busy);
  EXPECT_EQ(seen.account, "Wren");
}

// The first case fails at the renewer, the second gets a new token and fails at the connect that
// should use it. Both must end the session completely, with only the last character list left to
// see.
TEST_F(Worker, FailedRenewalOrReconnectSignsOut) {
  struct Case {
    const char* name;
    std::function<void(fakes::Script&)> fault;
    std::string status;
  };
  const Case cases[] = {
      {"renewal refused", [](fakes::Script& s) { s.renewal_error = "Remembered login expired. Sign in again."; },
       "Remembered login expired. Sign in again."},
      {"reconnect refused", [](fakes::Script& s) { s.reconnect_error = "Could not connect to the game server"; },
       "Could not connect to the game server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services = fakes::Services{};
    finished = std::make_shared<std::atomic<bool>>(false);
    script([&](fakes::Script& s) {
      s.stored_login = std::optional(remembered());
      s.characters = {{"Ash", 7, 1}};
      s.refresh_after = 200ms;
      c.fault(s);
    });
    start();
    const auto seen = settled(c.status);
    EXPECT_FALSE(seen.account);
    EXPECT_EQ(seen.characters.size(), 1u);
    script([](fakes::Script& s) {
      EXPECT_EQ(s.open_connections, 0);
      EXPECT_EQ(s.renewals, 1);  // the session is gone: no second renewal
    });
    // Signed out of the game service, but the next sign-in works again.
    script([](fakes::Script& s) {
      // Both faults must go. The fake still remembers the earlier connects, so a reconnect error
      // left in place would refuse this sign-in as well.
      s.renewal_error.reset();
      s.reconnect_error.reset();
      // The new session is made from this value. With the old 200 ms it would soon be due for
      // renewal, and the counts and status could change under the test.
      s.refresh_after = std::chrono::hours(1);
    });
    send(accounts::SignIn{false});
    settled(ready);
    accounts::signal_worker_shutdown(handle);
    ASSERT_TRUE(eventually([&] { return finished->load(); }));
  }
}

// A create_character result can only arrive on the connection that carried the call. When a renewal
// replaces that connection first, the worker stays busy (no second create can be sent) until the new
// connection's character list tells the outcome; when the renewal or the reconnect fails, its text.
TEST_F(Worker, RenewalWithACreateResultOutstandingReportsTheOutcomeOnce) {
  struct Case {
    const char* name;
    bool committed;  // the character is in the list the new connection brings
    std::function<void(fakes::Script&)> fault;
    std::string status;
    bool signed_in;
  };
  const Case cases[] = {
      {"created", true, [](fakes::Script&) {}, "Character created", true},
      {"not created", false, [](fakes::Script&) {}, "Character could not be created", true},
      {"renewal fails", true, [](fakes::Script& s) { s.renewal_error = "Account service unavailable"; },
       "Account service unavailable", false},
      {"reconnect fails", true, [](fakes::Script& s) { s.reconnect_error = "Could not connect to the game server"; },
       "Could not connect to the game server", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The create must go out before the renewal is due; a machine too slow for that gets more time.
    bool created_first = false;
    // The time to renewal is 1 s, then 4 s, then 16 s; the next step, 64 s, is over the limit. The
    // first attempt whose create beats the renewal runs the checks and ends the loop.
    for (auto due = 1s; !created_first && due <= 16s; due *= 4) {
      services = fakes::Services{};
      finished = std::make_shared<std::atomic<bool>>(false);
      script([&](fakes::Script& s) {
        s.refresh_after = due;
        c.fault(s);
      });
      start_signed_in();
      // The renewal waits at the reconnect, so the test can try a second create meanwhile.
      close_connect_gate();
      send(accounts::CreateCharacter{"Nell"});
      ASSERT_TRUE(eventually([&] { return script([](fakes::Script& s) { return !s.created.empty(); }); }));
      // The create is known to be out by now, so a renewal count of 0 proves the order this test
      // needs. With any other count the attempt is dropped and repeated with more time.
      created_first = script([](fakes::Script& s) { return s.renewals == 0; });
      if (created_first) {
        // Added after the sign-in, so the old connection's list did not have the name. The
        // reconnect reads the script again and finds it, which is how the worker can tell that the
        // create went through.
        if (c.committed) script([](fakes::Script& s) { s.characters.push_back({"Nell", 12, 2}); });
        // A refused renewal never gets as far as a connect, so waiting for the gate would only
        // time out.
        if (!script([](fakes::Script& s) { return s.renewal_error.has_value(); })) {
          // The limit has to exceed the longest renewal time of 16 s, because the connect is not
          // tried before then.
          ASSERT_TRUE(eventually([&] { return connect_waiting(); }, 30s));
          accounts::send_account_command(handle, accounts::CreateCharacter{"Nell"});  // dropped: busy
          EXPECT_TRUE(snapshot().busy);
          EXPECT_EQ(snapshot().status, ready);
        }
        open_connect_gate();
        const auto seen = settled(c.status);
        EXPECT_EQ(seen.account.has_value(), c.signed_in);
        // One entry shows both that the second command was dropped and that the worker did not
        // send the first one again over the new connection.
        script([](fakes::Script& s) { EXPECT_EQ(s.created, std::vector<std::string>{"Nell"}); });
        send(accounts::SignOut{});  // accepted again
        settled("Signed out");
      }
      // Needed for an attempt that was too late and skipped the checks. The fake's connect ignores
      // the shutdown flag, so a worker held at a closed gate would not end.
      open_connect_gate();
      accounts::signal_worker_shutdown(handle);
      ASSERT_TRUE(eventually([&] { return finished->load(); }));
    }
    // Fails when even 16 s was too short, since the case would otherwise pass without having
    // checked anything.
    EXPECT_TRUE(created_first);
  }
}

}  // namespace
