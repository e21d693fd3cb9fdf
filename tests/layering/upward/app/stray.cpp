// A source of app/ outside every layer folder: the layering check refuses it.
