"""A scripted host for live-session tests: stands in for `Spin_Pilot`,
`Trend_Plot` and `time` in the strategy module's namespace, answers from a
script, and logs every call in order."""

import types

CASINO, TABLE, CURRENCY, VERSION, TO_ADDR = "Casino", "T1", "EUR", "v9", "me@example.org"
RANDOM, CUSTOM = "Rudovo Zeri Random", "Rudovo Zeri Custom"


class ScriptEnd(Exception):
    """The script has no more results: the test has seen what it wanted."""


def _answers(script, default):
    """An endless supply of answers: the scripted ones, then `default`."""
    for answer in script or ():
        yield answer
    while True:
        yield default


class ScriptedHost:
    """`results` are the winning numbers, read one per result phase. In each loop
    iteration the table allows a placement and then shows a result, unless
    `can_bet` / `closed` script other answers (one per call)."""

    def __init__(
        self,
        results=(),
        *,
        max_bets=(0.1, 500),
        light=0,
        can_bet=None,
        closed=None,
        combination=None,
        random_splits=None,
    ):
        self.calls = []
        self.now = 1000.0
        self.results = list(results)
        self.light = light
        self.max_bets_value = max_bets
        self._can_bet = _answers(can_bet, True)
        self._closed = _answers(closed, True)
        self.combination = combination or (lambda amount: {amount: 1})
        self.random_splits = list(random_splits or [])
        self.plot = None  # the last TrendPlot made
        log = self._log

        def service(name, answer=None):
            def call(*args, **kwargs):
                log(name, *args, **kwargs)
                return answer(*args) if answer else None

            return call

        self.pilot = types.SimpleNamespace(
            max_bets=service("max_bets", lambda c, t: self.max_bets_value),
            is_light=service("is_light", lambda c, t: self._is_light()),
            mute=service("mute"),
            speak_message=service("speak_message"),
            can_I_bet=service("can_I_bet", lambda c, t: next(self._can_bet)),
            bet_time_closed=service("bet_time_closed", lambda c, t: next(self._closed)),
            click_at_repeat=service("click_at_repeat"),
            click_at_double=service("click_at_double"),
            find_best_combination=service(
                "find_best_combination", lambda c, t, cur, amount, v: self.combination(amount)
            ),
            click_at_base_unit=service("click_at_base_unit"),
            click_on_cheval=service("click_on_cheval"),
            result_check=service("result_check", lambda c, t, mode: self._result()),
            format_time=service("format_time", lambda seconds: f"{seconds}s"),
            save_balance=service("save_balance", lambda values: self._saved(values)),
            save_data=service("save_data"),
            send_email=service("send_email"),
        )
        self.saved_lists = []
        self.clock = types.SimpleNamespace(time=self._time, sleep=self._sleep)
        host = self

        class TrendPlot:
            def __init__(self, *args):
                log("TrendPlot", *args)
                host.plot = self

            def update_graph(self, *args):
                log("update_graph", *args)
                self.spins, self.balances = args[1], args[2]

            def keep_alive(self):
                log("keep_alive")

            def run(self):
                log("run")

        self.plot_module = types.SimpleNamespace(TrendPlot=TrendPlot)

    def _log(self, name, *args, **kwargs):
        # Lists are logged as they are at the call.
        args = tuple(list(a) if isinstance(a, list) else a for a in args)
        self.calls.append((name, *args, kwargs) if kwargs else (name, *args))

    def _time(self):
        self._log("time")
        return self.now

    def _sleep(self, seconds):
        self._log("sleep", seconds)
        self.now += seconds

    def _is_light(self):
        if self.light:
            self.light -= 1
            return True
        return False

    def _result(self):
        if not self.results:
            raise ScriptEnd
        return self.results.pop(0)

    def _saved(self, values):
        self.saved_lists.append(values)

    def random_split(self):
        self._log("random_split")
        return self.random_splits.pop(0)

    def install(self, monkeypatch, tc):
        monkeypatch.setattr(tc, "Spin_Pilot", self.pilot)
        monkeypatch.setattr(tc, "Trend_Plot", self.plot_module)
        monkeypatch.setattr(tc, "time", self.clock)
        if self.random_splits:
            monkeypatch.setattr(tc, "random_split", self.random_split)
        return self

    # -- reading the log
    def names(self, *keep):
        return [call[0] for call in self.calls if not keep or call[0] in keep]

    def placements(self):
        """Per placement: the controls used, in order (fresh chips as 'chips')."""
        placements, current = [], None
        for call in self.calls:
            name = call[0]
            if name in ("click_at_repeat", "find_best_combination"):
                current = ["repeat" if name == "click_at_repeat" else "chips"]
                placements.append(current)
            elif name == "click_at_double":
                current.append("double")
        return placements

    def calls_named(self, name):
        return [call[1:] for call in self.calls if call[0] == name]


def play(
    tc,
    *,
    base_unit=1,
    initial_balance=100,
    goal=1000,
    max_loss=1000,
    number=(CUSTOM, 7, 10),
    live_stats=False,
):
    number = list(number) if isinstance(number, tuple) else number
    return tc.Tandem_Chip_Strategy(
        CASINO,
        TABLE,
        CURRENCY,
        base_unit,
        initial_balance,
        goal,
        max_loss,
        number,
        TO_ADDR,
        VERSION,
        live_stats,
    )
