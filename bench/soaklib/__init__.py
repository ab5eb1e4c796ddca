"""Pieces of the soak harness (bench/soak.py): the sandbox the service runs in, the misbehaving
upstream, the checking client and the bodies both sides agree on."""
