"""The two settings of a canhub port, as python-can users write them: the channel (0 to 15, or
"port3") and the bit rate (bits per second, or a word of the driver's bit-rate table)."""

from .protocol import DEFAULT_BITRATE, PORT_COUNT, RATE_WORDS

_WORD_OF_RATE = {rate: word for word, rate in RATE_WORDS.items() if rate is not None}


def channel_name(port):
    return f"port{port}"


def parse_channel(channel):
    """Returns the port number 0..15 for 3, "3" or "port3"; ValueError for anything else."""
    port = None
    if isinstance(channel, int) and not isinstance(channel, bool):
        port = channel
    elif isinstance(channel, str):
        digits = channel[4:] if channel.startswith("port") else channel
        # Plain decimal digits only: the driver reads the text like strtol in base 0, where
        # "010" would be octal, so the text handed to it is always written anew from the number.
        if digits.isascii() and digits.isdigit():
            port = int(digits)
    if port is None or not 0 <= port < PORT_COUNT:
        raise ValueError(
            f"canhub: channel {channel!r} names no port; use 0 to {PORT_COUNT - 1} "
            f'or "port0" to "port{PORT_COUNT - 1}"'
        )
    return port


def valid_rates_text():
    rates = " ".join(str(rate) for rate in _WORD_OF_RATE)
    words = " ".join(RATE_WORDS)
    return f"valid bit rates: {rates} (bits/s), or the words {words}"


def parse_bitrate(bitrate):
    """Returns the driver's bit-rate word for 500000, "500000" or "500K"; None means the default
    rate. Any other rate raises ValueError listing the valid ones: the driver itself would open
    the port with the adapter silently left uninitialised."""
    if bitrate is None:
        return _WORD_OF_RATE[DEFAULT_BITRATE]
    if isinstance(bitrate, str):
        if bitrate in RATE_WORDS:
            return bitrate
        if bitrate.isascii() and bitrate.isdigit() and int(bitrate) in _WORD_OF_RATE:
            return _WORD_OF_RATE[int(bitrate)]
    elif isinstance(bitrate, int) and not isinstance(bitrate, bool):
        if bitrate in _WORD_OF_RATE:
            return _WORD_OF_RATE[bitrate]
    raise ValueError(f"canhub: bit rate {bitrate!r} is not one the adapter can run at; {valid_rates_text()}")
