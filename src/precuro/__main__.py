"""``python -m precuro``: the quickstart (``precuro._quickstart``)."""

from precuro._quickstart import main

if __name__ == "__main__":
    main()
