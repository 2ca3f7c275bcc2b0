// Settings of a deployment. Empty values turn the feature off: no update
// query, no product link, no analytics requests.
var SarvoSettings = {
  updateService: '',  // address answering "Product=Sarvo&Method=query&Version=..." with JSON
  productPage: '',    // the product's web page, opened by the update prompt
  analyticsId: ''     // tracking property id of the analytics plug-in
};
