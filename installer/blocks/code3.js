
toggleRudovoZeriOptions();
