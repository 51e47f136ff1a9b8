"""str and bytes subclasses that name another path in every other way (their
__str__, __bytes__ and __fspath__): os takes their own characters, and so must
velorunda.os."""


def odd_path_types(other: str) -> tuple[type[str], type[bytes]]:
    """The two subclasses, naming `other` wherever they are not read as characters."""
    other_bytes = other.encode()

    class OddStr(str):
        def __str__(self):
            return other

        def __fspath__(self):
            return other

    class OddBytes(bytes):
        def __bytes__(self):
            return other_bytes

        def __fspath__(self):
            return other_bytes

    return OddStr, OddBytes
