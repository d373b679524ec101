"""The host's live trend plot of a session's balance."""


class TrendPlot:
    def __init__(self, title, strategy, icon_path, initial_balance):
        self.title = title
        self.strategy = strategy
        self.icon_path = icon_path
        self.initial_balance = initial_balance
        self.points = ([0], [initial_balance])

    def update_graph(self, strategy, spins, balances, bet_amount):
        self.points = (list(spins), list(balances))

    def keep_alive(self):
        pass

    def run(self):
        pass
