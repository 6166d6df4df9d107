/*
 * Tries all 11 actions from all 7 phases, 77 pairs, and checks each result against a hand-written
 * table of the legal moves. machineIn brings a new machine to the wanted phase through Apply
 * itself, so the setup leans on the same code that is under test, and each pair starts from its
 * own machine. The other tests pin the exact wording of refusals and the text given for values
 * outside the enumerations.
 */
#include "session/machine.h"

#include <gtest/gtest.h>

namespace tavro::session {
namespace {

// A new phase has to be added here and given a case in machineIn, or the table test never starts
// from it.
constexpr Phase kAllPhases[] = {Phase::idle,      Phase::setup,     Phase::recording, Phase::paused,
                                Phase::finishing, Phase::uploading, Phase::done};
constexpr Action kAllActions[] = {
    Action::openSetup, Action::cancelSetup,    Action::start,          Action::pause,
    Action::resume,    Action::restart,        Action::finish,         Action::videoFinalized,
    Action::uploadComplete, Action::reset,     Action::del};

// Drives a fresh machine into the given phase along legal rows.
Machine machineIn(Phase p) {
  Machine m;
  auto apply = [&](std::initializer_list<Action> actions) {
    for (Action a : actions) EXPECT_TRUE(m.Apply(a));
  };
  switch (p) {
    case Phase::idle: break;
    case Phase::setup: apply({Action::openSetup}); break;
    case Phase::recording: apply({Action::openSetup, Action::start}); break;
    case Phase::paused: apply({Action::openSetup, Action::start, Action::pause}); break;
    case Phase::finishing: apply({Action::openSetup, Action::start, Action::finish}); break;
    case Phase::uploading:
      apply({Action::openSetup, Action::start, Action::finish, Action::videoFinalized});
      break;
    case Phase::done:
      apply({Action::openSetup, Action::start, Action::finish, Action::videoFinalized,
             Action::uploadComplete});
      break;
  }
  // EXPECT, since the ASSERT macros return without a value and so do not compile in a function
  // that returns a Machine.
  EXPECT_EQ(m.phase(), p);
  return m;
}

TEST(MachineTest, WholeTableAcceptsExactlyTheFourteenRows) {
  struct Row {
    Phase from;
    Action action;
    Phase to;
  };
  // Restart while recording leads back to recording, so for that row the phase alone proves
  // nothing and the result of Apply has to be checked too.
  const Row legal[] = {
      {Phase::idle, Action::openSetup, Phase::setup},
      {Phase::setup, Action::cancelSetup, Phase::idle},
      {Phase::setup, Action::start, Phase::recording},
      {Phase::recording, Action::pause, Phase::paused},
      {Phase::paused, Action::resume, Phase::recording},
      {Phase::recording, Action::restart, Phase::recording},
      {Phase::paused, Action::restart, Phase::recording},
      {Phase::recording, Action::finish, Phase::finishing},
      {Phase::paused, Action::finish, Phase::finishing},
      {Phase::finishing, Action::videoFinalized, Phase::uploading},
      {Phase::uploading, Action::uploadComplete, Phase::done},
      {Phase::done, Action::reset, Phase::idle},
      {Phase::recording, Action::del, Phase::idle},
      {Phase::paused, Action::del, Phase::idle},
  };
  int accepted = 0;
  for (Phase from : kAllPhases) {
    for (Action action : kAllActions) {
      Machine m = machineIn(from);
      auto res = m.Apply(action);
      const Row* row = nullptr;
      for (const Row& r : legal) {
        if (r.from == from && r.action == action) row = &r;
      }
      if (row != nullptr) {
        ++accepted;
        EXPECT_TRUE(res) << ToString(from) << " " << ToString(action);
        EXPECT_EQ(m.phase(), row->to);
      } else {
        ASSERT_FALSE(res) << ToString(from) << " " << ToString(action);
        EXPECT_EQ(m.phase(), from) << "a refused action must not move the machine";
        const TransitionError* te = As<TransitionError>(res.error());
        ASSERT_NE(te, nullptr);
        EXPECT_EQ(te->From, from);
        EXPECT_EQ(te->Attempted, action);
        EXPECT_TRUE(Is(res.error(), kTransitionError));
      }
    }
  }
  // Counts table hits, not successes of Apply: a row listed twice, or one whose phase or action is
  // absent from the lists above, would leave the count below 14.
  EXPECT_EQ(accepted, 14);
}

TEST(MachineTest, RefusalTexts) {
  Machine fresh = NewMachine();
  EXPECT_EQ(fresh.Apply(Action::pause).error().Message(), "invalid transition: idle \u2192 pause");

  Machine m = machineIn(Phase::recording);
  ASSERT_TRUE(m.Apply(Action::pause));
  EXPECT_EQ(m.Apply(Action::pause).error().Message(), "invalid transition: paused \u2192 pause");
  EXPECT_EQ(m.phase(), Phase::paused);
  // The refused second pause has changed nothing: the machine still takes a legal action from
  // paused.
  ASSERT_TRUE(m.Apply(Action::restart));
  EXPECT_EQ(m.phase(), Phase::recording);

  Machine f = machineIn(Phase::finishing);
  EXPECT_EQ(f.Apply(Action::del).error().Message(), "invalid transition: finishing \u2192 delete");
  EXPECT_EQ(f.Apply(Action::finish).error().Message(), "invalid transition: finishing \u2192 finish");
}

TEST(MachineTest, TextFormsOutsideTheEnumerations) {
  // The seven phases take the values 0 to 6, so 7 is the first one past the end; -1 covers the
  // other side, which a check of the upper bound alone would miss.
  EXPECT_EQ(ToString(static_cast<Phase>(7)), "Phase(7)");
  EXPECT_EQ(ToString(static_cast<Phase>(-1)), "Phase(-1)");
  EXPECT_EQ(ToString(static_cast<Action>(11)), "Action(11)");
  EXPECT_EQ(ToString(Action::del), "delete");
  const TransitionError te{static_cast<Phase>(9), static_cast<Action>(12)};
  EXPECT_EQ(te.Text(), "invalid transition: Phase(9) \u2192 Action(12)");
}

}  // namespace
}  // namespace tavro::session
